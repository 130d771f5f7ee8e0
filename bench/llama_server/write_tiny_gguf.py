#!/usr/bin/env python3
"""Writes a tiny random-weight llama-architecture GGUF model that llama-server loads and streams from fast.

Every reply is the same chain of --tokens word tokens followed by end-of-stream, so a reply ends with finish
reason "stop" after exactly that many tokens, whatever the sampling settings. The vocabulary holds control
tokens, the 256 byte tokens and every printable ASCII character (so any prompt tokenizes), then the chain's
tokens. Each chain token's embedding is a random unit vector (fixed seed); every other token shares one more.
The blocks' output projections are zero, so the last hidden state is the last token's embedding, and the
output row of each token is its predecessor's vector, scaled so that successor wins by a wide margin.

Usage: write_tiny_gguf.py OUT.gguf [--tokens N] [--seed N]
"""
import argparse
import array
import random
import struct
import sys

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
ALIGNMENT = 32

# GGUF value types.
T_UINT32, T_INT32, T_FLOAT32, T_BOOL, T_STRING, T_ARRAY = 4, 5, 6, 7, 8, 9
# Token types.
TOKEN_NORMAL, TOKEN_UNKNOWN, TOKEN_CONTROL, TOKEN_BYTE = 1, 2, 3, 6
GGML_TYPE_F32 = 0

N_EMBD = 64
N_HEAD = 4
N_HEAD_KV = 4
N_FF = 128
N_LAYER = 2
N_CTX = 16384

WORDS = """the of and to in is was for on that with as by at from his her this an be are or it which were
had have one all their but not has they been its new who more other after first two also into when there
time some can out would only may about over than these such many most most made then any them well like
what could very where through back years much before good long here same under model token stream server
text local fast small quick test bench reply answer line word part code file run turn tool call read write
data loop wait send take give keep show find open close start stop end next last high low left right old
young great little own still just even again never always often ever every each both few less least""".split()
WORDS = list(dict.fromkeys(WORDS))


def gguf_string(value):
    raw = value.encode("utf-8")
    return struct.pack("<Q", len(raw)) + raw


class Writer:
    def __init__(self):
        self.kv = []
        self.tensors = []

    def add(self, key, kind, value):
        self.kv.append((key, kind, value))

    def add_array(self, key, elem_kind, values):
        self.kv.append((key, T_ARRAY, (elem_kind, values)))

    def add_tensor(self, name, dims, values):
        assert len(values) == _product(dims), name
        self.tensors.append((name, dims, values))

    @staticmethod
    def _scalar(kind, value):
        if kind == T_UINT32:
            return struct.pack("<I", value)
        if kind == T_INT32:
            return struct.pack("<i", value)
        if kind == T_FLOAT32:
            return struct.pack("<f", value)
        if kind == T_BOOL:
            return struct.pack("<?", value)
        if kind == T_STRING:
            return gguf_string(value)
        raise ValueError(kind)

    def _value(self, kind, value):
        if kind != T_ARRAY:
            return self._scalar(kind, value)
        elem_kind, values = value
        if elem_kind == T_FLOAT32:
            body = array.array("f", values)
            if sys.byteorder != "little":
                body.byteswap()
            payload = body.tobytes()
        elif elem_kind == T_INT32:
            body = array.array("i", values)
            if sys.byteorder != "little":
                body.byteswap()
            payload = body.tobytes()
        else:
            payload = b"".join(self._scalar(elem_kind, v) for v in values)
        return struct.pack("<IQ", elem_kind, len(values)) + payload

    def write(self, path):
        out = bytearray()
        out += GGUF_MAGIC + struct.pack("<IQQ", GGUF_VERSION, len(self.tensors), len(self.kv))
        for key, kind, value in self.kv:
            out += gguf_string(key) + struct.pack("<I", kind) + self._value(kind, value)
        blobs, offset = [], 0
        for name, dims, values in self.tensors:
            data = array.array("f", values)
            if sys.byteorder != "little":
                data.byteswap()
            blob = data.tobytes()
            out += gguf_string(name) + struct.pack("<I", len(dims))
            out += b"".join(struct.pack("<Q", d) for d in dims)
            out += struct.pack("<IQ", GGML_TYPE_F32, offset)
            blobs.append(blob)
            offset += _padded(len(blob))
        out += b"\0" * (_padded(len(out)) - len(out))
        for blob in blobs:
            out += blob + b"\0" * (_padded(len(blob)) - len(blob))
        with open(path, "wb") as f:
            f.write(out)


def _padded(n):
    return (n + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT


def _product(dims):
    n = 1
    for d in dims:
        n *= d
    return n


def vocabulary(chain_length):
    """Returns (tokens, types, scores, index of the first chain token)."""
    tokens = ["<unk>", "<s>", "</s>"]
    types = [TOKEN_UNKNOWN, TOKEN_CONTROL, TOKEN_CONTROL]
    for b in range(256):
        tokens.append("<0x%02X>" % b)
        types.append(TOKEN_BYTE)
    tokens += ["\u2581"] + [chr(c) for c in range(33, 127)]
    types += [TOKEN_NORMAL] * 95
    first_chain = len(tokens)
    # Whole words after a word boundary: a prompt never merges into one, since no shorter prefix is a token.
    for i in range(chain_length):
        round_, word = divmod(i, len(WORDS))
        tokens.append("\u2581" + WORDS[word] + (str(round_) if round_ else ""))
        types.append(TOKEN_NORMAL)
    scores = [0.0] * len(tokens)
    return tokens, types, scores, first_chain


def unit_vector(rng):
    v = [rng.gauss(0.0, 1.0) for _ in range(N_EMBD)]
    norm = sum(x * x for x in v) ** 0.5
    return [x / norm for x in v]


def build(seed, chain_length):
    rng = random.Random(seed)
    tokens, types, scores, first_chain = vocabulary(chain_length)
    n_vocab = len(tokens)
    eos = 2

    def noise(n, scale):
        return [rng.gauss(0.0, scale) for _ in range(n)]

    w = Writer()
    w.add("general.architecture", T_STRING, "llama")
    w.add("general.name", T_STRING, "tiny-random-bench")
    w.add("general.alignment", T_UINT32, ALIGNMENT)
    w.add("llama.context_length", T_UINT32, N_CTX)
    w.add("llama.embedding_length", T_UINT32, N_EMBD)
    w.add("llama.block_count", T_UINT32, N_LAYER)
    w.add("llama.feed_forward_length", T_UINT32, N_FF)
    w.add("llama.attention.head_count", T_UINT32, N_HEAD)
    w.add("llama.attention.head_count_kv", T_UINT32, N_HEAD_KV)
    w.add("llama.rope.dimension_count", T_UINT32, N_EMBD // N_HEAD)
    w.add("llama.attention.layer_norm_rms_epsilon", T_FLOAT32, 1e-5)
    w.add("llama.vocab_size", T_UINT32, n_vocab)
    w.add("tokenizer.ggml.model", T_STRING, "llama")
    w.add_array("tokenizer.ggml.tokens", T_STRING, tokens)
    w.add_array("tokenizer.ggml.scores", T_FLOAT32, scores)
    w.add_array("tokenizer.ggml.token_type", T_INT32, types)
    w.add("tokenizer.ggml.unknown_token_id", T_UINT32, 0)
    w.add("tokenizer.ggml.bos_token_id", T_UINT32, 1)
    w.add("tokenizer.ggml.eos_token_id", T_UINT32, eos)
    w.add("tokenizer.ggml.add_bos_token", T_BOOL, True)
    w.add("tokenizer.ggml.add_eos_token", T_BOOL, False)

    prompt_vector = unit_vector(rng)
    chain = [unit_vector(rng) for _ in range(chain_length)]
    embd = []
    for t in range(n_vocab):
        embd += chain[t - first_chain] if t >= first_chain else prompt_vector
    w.add_tensor("token_embd.weight", [N_EMBD, n_vocab], embd)
    w.add_tensor("output_norm.weight", [N_EMBD], [1.0] * N_EMBD)
    # The normed hidden state is 8 times a unit vector; a successor's logit is 8 * 16 = 128, any other about
    # 128 times a random cosine (under 0.6 in 64 dimensions), so sampling always takes the successor.
    scale = 16.0
    out = []
    for t in range(n_vocab):
        if t == first_chain:
            before = prompt_vector
        elif t > first_chain:
            before = chain[t - first_chain - 1]
        elif t == eos:
            before = chain[-1]
        else:
            before = None
        out += [scale * x for x in before] if before else [0.0] * N_EMBD
    w.add_tensor("output.weight", [N_EMBD, n_vocab], out)
    kv_dim = N_EMBD // N_HEAD * N_HEAD_KV
    zeros = [0.0] * (N_EMBD * max(N_EMBD, N_FF))
    for i in range(N_LAYER):
        p = "blk.%d." % i
        w.add_tensor(p + "attn_norm.weight", [N_EMBD], [1.0] * N_EMBD)
        w.add_tensor(p + "attn_q.weight", [N_EMBD, N_EMBD], noise(N_EMBD * N_EMBD, 0.1))
        w.add_tensor(p + "attn_k.weight", [N_EMBD, kv_dim], noise(N_EMBD * kv_dim, 0.1))
        w.add_tensor(p + "attn_v.weight", [N_EMBD, kv_dim], noise(N_EMBD * kv_dim, 0.1))
        w.add_tensor(p + "attn_output.weight", [N_EMBD, N_EMBD], zeros[:N_EMBD * N_EMBD])
        w.add_tensor(p + "ffn_norm.weight", [N_EMBD], [1.0] * N_EMBD)
        w.add_tensor(p + "ffn_gate.weight", [N_EMBD, N_FF], noise(N_EMBD * N_FF, 0.1))
        w.add_tensor(p + "ffn_up.weight", [N_EMBD, N_FF], noise(N_EMBD * N_FF, 0.1))
        w.add_tensor(p + "ffn_down.weight", [N_FF, N_EMBD], zeros[:N_FF * N_EMBD])
    return w


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--tokens", type=int, default=2001, help="tokens in every reply (default 2001)")
    parser.add_argument("--seed", type=int, default=1234)
    args = parser.parse_args()
    build(args.seed, args.tokens).write(args.out)


if __name__ == "__main__":
    main()
