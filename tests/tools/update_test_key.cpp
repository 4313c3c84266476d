// The update key of the test build of the program (kalvoren-agent-test-key):
// the public half of the key pair beside this file, which end-to-end tests
// sign their stand-in updates with. The build sets KVA_UPDATE_PUBLIC_KEY for
// this file alone.
#include "update/update_key.cpp"
