#!/usr/bin/env python3
"""Writes a tiny llama model in the GGUF format for the model-server tests.

Two layers, 64 wide, a few hundred tokens (a byte-fallback vocabulary, so any
text can be tokenized), random weights from a fixed seed. llama-server loads
it in well under a second; its output is gibberish, which is all the tests
need. The chat template is ChatML with Hermes-style tool calls, so a request
with "tools" and "tool_choice": "required" streams real tool-call deltas.

Usage: make_tiny_gguf.py OUTPUT.gguf
"""
import array
import random
import struct
import sys

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
ALIGNMENT = 32

# GGUF metadata value types.
T_UINT32, T_INT32, T_FLOAT32, T_BOOL, T_STRING, T_ARRAY = 4, 5, 6, 7, 8, 9
# ggml tensor type.
GGML_F32 = 0

# Token types of the vocabulary.
NORMAL, UNKNOWN, CONTROL, USER_DEFINED, BYTE = 1, 2, 3, 4, 6

EMBED = 64
LAYERS = 2
HEADS = 4
FEED_FORWARD = 128
CONTEXT = 32768
EOS = 4  # <|im_end|>

# Output weights of tokens that the model should pick more often than other
# text: a tool call opens soon (its opening tag with the line break that the
# format puts after it is one token) and strings close soon. The end of a
# turn is as likely as any text token.
PREFERRED = {"<tool_call>\n": 1.3, '"': 1.2, "<|im_end|>": 1.0}

CHAT_TEMPLATE = """\
{%- if tools %}
{{- '<|im_start|>system\\n' }}
{%- if messages[0].role == 'system' %}{{- messages[0].content + '\\n\\n' }}{%- endif %}
{{- 'You may call one or more functions. Their signatures are inside <tools></tools>:\\n<tools>' }}
{%- for tool in tools %}{{- '\\n' + (tool | tojson) }}{%- endfor %}
{{- '\\n</tools>\\n\\nFor each call, answer a JSON object with the name and the arguments inside <tool_call></tool_call> tags:\\n<tool_call>\\n{"name": <function-name>, "arguments": <args-json-object>}\\n</tool_call><|im_end|>\\n' }}
{%- elif messages[0].role == 'system' %}
{{- '<|im_start|>system\\n' + messages[0].content + '<|im_end|>\\n' }}
{%- endif %}
{%- for message in messages %}
{%- if message.role == 'user' or (message.role == 'system' and not loop.first) %}
{{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>\\n' }}
{%- elif message.role == 'assistant' %}
{{- '<|im_start|>assistant' }}
{%- if message.content %}{{- '\\n' + message.content }}{%- endif %}
{%- for tool_call in message.tool_calls | default([]) %}
{%- set call = tool_call.function if tool_call.function is defined else tool_call %}
{{- '\\n<tool_call>\\n{"name": "' + call.name + '", "arguments": ' }}
{%- if call.arguments is string %}{{- call.arguments }}{%- else %}{{- call.arguments | tojson }}{%- endif %}
{{- '}\\n</tool_call>' }}
{%- endfor %}
{{- '<|im_end|>\\n' }}
{%- elif message.role == 'tool' %}
{%- if loop.first or messages[loop.index0 - 1].role != 'tool' %}{{- '<|im_start|>user' }}{%- endif %}
{{- '\\n<tool_response>\\n' + message.content + '\\n</tool_response>' }}
{%- if loop.last or messages[loop.index0 + 1].role != 'tool' %}{{- '<|im_end|>\\n' }}{%- endif %}
{%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}
"""


def vocabulary():
    """Special tokens, the 256 byte tokens, printable characters, a few words."""
    tokens = [("<unk>", UNKNOWN), ("<s>", CONTROL), ("</s>", CONTROL),
              ("<|im_start|>", CONTROL), ("<|im_end|>", CONTROL),
              ("<tool_call>\n", USER_DEFINED), ("<tool_call>", USER_DEFINED),
              ("</tool_call>", USER_DEFINED)]
    tokens += [("<0x%02X>" % b, BYTE) for b in range(256)]
    tokens += [(chr(c), NORMAL) for c in range(0x21, 0x7F)]
    tokens += [("\u2581", NORMAL)]
    words = ("the of and to in is it that for on with as was at by be this from or are an "
             "file name path model read write list call tool function arguments").split()
    tokens += [("\u2581" + w, NORMAL) for w in words]
    return tokens


class Writer:
    def __init__(self):
        self.parts = []

    def raw(self, data):
        self.parts.append(data)

    def u32(self, v):
        self.raw(struct.pack("<I", v))

    def u64(self, v):
        self.raw(struct.pack("<Q", v))

    def string(self, text):
        data = text.encode("utf-8")
        self.u64(len(data))
        self.raw(data)

    def value(self, kind, v):
        self.u32(kind)
        self.payload(kind, v)

    def payload(self, kind, v):
        if kind == T_UINT32:
            self.u32(v)
        elif kind == T_INT32:
            self.raw(struct.pack("<i", v))
        elif kind == T_FLOAT32:
            self.raw(struct.pack("<f", v))
        elif kind == T_BOOL:
            self.raw(struct.pack("<B", 1 if v else 0))
        elif kind == T_STRING:
            self.string(v)
        elif kind == T_ARRAY:
            item_kind, items = v
            self.u32(item_kind)
            self.u64(len(items))
            for item in items:
                self.payload(item_kind, item)
        else:
            raise ValueError(kind)

    def size(self):
        return sum(len(p) for p in self.parts)

    def pad(self):
        self.raw(b"\0" * (-self.size() % ALIGNMENT))


def tensors(vocab, rng):
    vocab_size = len(vocab)

    def weights(*dims, scale=0.02):
        count = 1
        for d in dims:
            count *= d
        return dims, array.array("f", (rng.gauss(0.0, scale) for _ in range(count)))

    def ones(n):
        return (n,), array.array("f", [1.0] * n)

    # Every embedding carries a large constant in its first component, which
    # the small random layers leave nearly untouched; the output rows weigh
    # that component up for text tokens and down for byte and control tokens.
    # So the model writes printable text (byte tokens would make invalid
    # UTF-8) and rarely ends early, and a grammar can still pick any token.
    embd_dims, embd = weights(EMBED, vocab_size, scale=0.02)
    out_dims, head = weights(EMBED, vocab_size)
    for t, (text, kind) in enumerate(vocab):
        embd[t * EMBED] = 1.0
        head[t * EMBED] = PREFERRED.get(text, 1.0 if kind in (NORMAL, USER_DEFINED) else -1.0)

    # Dimensions in ggml order: the first is the contiguous one.
    out = [("token_embd.weight", (embd_dims, embd)),
           ("output_norm.weight", ones(EMBED)),
           ("output.weight", (out_dims, head))]
    for i in range(LAYERS):
        b = "blk.%d." % i
        out += [(b + "attn_norm.weight", ones(EMBED)),
                (b + "attn_q.weight", weights(EMBED, EMBED)),
                (b + "attn_k.weight", weights(EMBED, EMBED)),
                (b + "attn_v.weight", weights(EMBED, EMBED)),
                (b + "attn_output.weight", weights(EMBED, EMBED)),
                (b + "ffn_norm.weight", ones(EMBED)),
                (b + "ffn_gate.weight", weights(EMBED, FEED_FORWARD)),
                (b + "ffn_up.weight", weights(EMBED, FEED_FORWARD)),
                (b + "ffn_down.weight", weights(FEED_FORWARD, EMBED))]
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_tiny_gguf.py OUTPUT.gguf")
    rng = random.Random(20240611)
    vocab = vocabulary()
    metadata = [
        ("general.architecture", T_STRING, "llama"),
        ("general.name", T_STRING, "tiny-test-llama"),
        ("general.alignment", T_UINT32, ALIGNMENT),
        ("llama.context_length", T_UINT32, CONTEXT),
        ("llama.embedding_length", T_UINT32, EMBED),
        ("llama.block_count", T_UINT32, LAYERS),
        ("llama.feed_forward_length", T_UINT32, FEED_FORWARD),
        ("llama.attention.head_count", T_UINT32, HEADS),
        ("llama.attention.head_count_kv", T_UINT32, HEADS),
        ("llama.rope.dimension_count", T_UINT32, EMBED // HEADS),
        ("llama.attention.layer_norm_rms_epsilon", T_FLOAT32, 1e-5),
        ("llama.vocab_size", T_UINT32, len(vocab)),
        ("tokenizer.ggml.model", T_STRING, "llama"),
        ("tokenizer.ggml.tokens", T_ARRAY, (T_STRING, [t for t, _ in vocab])),
        ("tokenizer.ggml.scores", T_ARRAY, (T_FLOAT32, [-float(i) for i in range(len(vocab))])),
        ("tokenizer.ggml.token_type", T_ARRAY, (T_INT32, [k for _, k in vocab])),
        ("tokenizer.ggml.unknown_token_id", T_UINT32, 0),
        ("tokenizer.ggml.bos_token_id", T_UINT32, 1),
        ("tokenizer.ggml.eos_token_id", T_UINT32, EOS),
        ("tokenizer.ggml.add_bos_token", T_BOOL, False),
        ("tokenizer.ggml.add_space_prefix", T_BOOL, False),
        ("tokenizer.chat_template", T_STRING, CHAT_TEMPLATE),
    ]
    items = tensors(vocab, rng)

    head = Writer()
    head.raw(GGUF_MAGIC)
    head.u32(GGUF_VERSION)
    head.u64(len(items))
    head.u64(len(metadata))
    for key, kind, v in metadata:
        head.string(key)
        head.value(kind, v)
    offset = 0
    for name, (dims, data) in items:
        head.string(name)
        head.u32(len(dims))
        for d in dims:
            head.u64(d)
        head.u32(GGML_F32)
        head.u64(offset)
        offset += len(data) * 4
        offset += -offset % ALIGNMENT
    head.pad()

    with open(sys.argv[1], "wb") as f:
        for part in head.parts:
            f.write(part)
        for _, (_, data) in items:
            raw = data.tobytes() if sys.byteorder == "little" else _swapped(data)
            f.write(raw)
            f.write(b"\0" * (-len(raw) % ALIGNMENT))


def _swapped(data):
    copy = array.array("f", data)
    copy.byteswap()
    return copy.tobytes()


if __name__ == "__main__":
    main()
