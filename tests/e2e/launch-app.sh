#!/bin/sh
# Started by WebKitWebDriver in place of the app: records the app's pid (ending
# the driver leaves the app running, so the test ends it by pid) and, when the
# app ends, its exit status.
"$KVA_E2E_APP" "$@" &
pid=$!
echo "$pid" > "$KVA_E2E_PIDFILE"
wait "$pid"
echo "$?" > "$KVA_E2E_PIDFILE.exit"
