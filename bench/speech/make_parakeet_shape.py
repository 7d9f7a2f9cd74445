#!/usr/bin/python3
"""Writes a speech model pair of the real model's shape and size, with random weights, for the
speech benchmark: a FastConformer encoder (8x depthwise-striding subsampling, 24 layers of width
1024, 8 heads with relative positions, feed-forward 4096, convolution kernel 9) and a TDT
decoder+joint (embedding 8193x640, two LSTM layers of 640, joint 640, 8193 tokens + 5 durations),
both with the tensor names and types of the published int8 export, so the worker loads them
unchanged. The big matrices are int8 the way a dynamic int8 export stores them
(DynamicQuantizeLinear + MatMulInteger), so the compute is the real compute.

The joint is biased so that greedy decoding of speech-like input emits about three tokens per
second with a spread of durations; the bias is tuned here on a NumPy copy of the decoder.

  make_parakeet_shape.py OUT_DIR [--layers N] [--encode-tool bench-speech-encode]

Writes encoder-model.int8.onnx, vocab.txt, config.json and last decoder_joint-model.int8.onnx into
OUT_DIR, each through a temporary name, so an interrupted run leaves no half model behind. The
decoder's bias is tuned on the encoder's own output for speech-like audio when the tool is given,
else on noise.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
IR_VERSION = 8
MELS = 128
D = 1024
HEADS = 8
DK = D // HEADS
FF = 4096
KERNEL = 9
SUB = 256
POS_MAX = 5000
VOCAB = 8193
BLANK = 8192
DURATIONS = 5
PRED = 640
JOINT = 640
SPECIAL_TOKENS = 16
FRAMES_PER_SECOND = 12.5
TOKENS_PER_SECOND = 3.0
# Random blocks at full gain wash out what tells one frame from the next within a few layers (the
# attention of random weights averages over time); trained ones do not, so each block's output
# is kept small beside the residual path.
BRANCH_GAIN = 0.1


class Graph:
    def __init__(self, seed):
        self.nodes = []
        self.inits = []
        self.count = 0
        self.rng = np.random.default_rng(seed)
        self.consts = {}

    def name(self, hint):
        self.count += 1
        return "%s_%d" % (hint, self.count)

    def init(self, array, hint):
        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(array, name))
        return name

    def const(self, values, dtype):
        key = (tuple(np.array(values).ravel().tolist()), np.array(values).shape, np.dtype(dtype).str)
        if key not in self.consts:
            self.consts[key] = self.init(np.array(values, dtype=dtype), "c")
        return self.consts[key]

    def op(self, kind, inputs, hint=None, outputs=1, **attrs):
        names = [self.name(hint or kind.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(kind, inputs, names, **attrs))
        return names[0] if outputs == 1 else names

    def quantized_weight(self, rows, cols, gain=1.0):
        """int8 weight, its scale and zero point, as a symmetric per-tensor export stores them."""
        weight = self.rng.integers(-127, 128, size=(rows, cols), dtype=np.int8)
        scale = np.array(gain / (73.3 * np.sqrt(rows)), dtype=np.float32)
        return weight, scale

    def linear(self, x, rows, cols, bias=True, gain=1.0, weight=None, hint="linear"):
        """x @ W (+ b) the dynamic int8 way: quantize x per call to uint8, integer product,
        rescale by both scales."""
        if weight is None:
            weight, scale = self.quantized_weight(rows, cols, gain)
        else:
            weight, scale = weight
        w = self.init(weight, hint + "_w")
        del weight
        w_zero = self.const(0, np.int8)
        xq, xs, xz = self.op("DynamicQuantizeLinear", [x], hint + "_q", outputs=3)
        product = self.op("MatMulInteger", [xq, w, xz, w_zero], hint + "_mm")
        as_float = self.op("Cast", [product], hint + "_cast", to=TensorProto.FLOAT)
        both = self.op("Mul", [xs, self.init(scale, hint + "_s")], hint + "_scale")
        y = self.op("Mul", [as_float, both], hint + "_out")
        if bias is True:
            bias = self.rng.normal(0, 0.02, size=cols).astype(np.float32)
        if bias is not False and bias is not None:
            y = self.op("Add", [y, self.init(bias, hint + "_b")], hint + "_bias")
        return y

    def layer_norm(self, x, width=D):
        gamma = self.init(np.ones(width, np.float32), "ln_g")
        beta = self.init(np.zeros(width, np.float32), "ln_b")
        return self.op("LayerNormalization", [x, gamma, beta], "ln", axis=-1, epsilon=1e-5)

    def swish(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])], "swish")


def save(graph_proto, path):
    model = helper.make_model(graph_proto, opset_imports=OPSET, producer_name="hlv-parakeet-shape")
    model.ir_version = IR_VERSION
    temporary = path + ".partial"
    with open(temporary, "wb") as out:
        out.write(model.SerializeToString())
    os.replace(temporary, path)
    return os.path.getsize(path)


def positional_table():
    """Relative positions POS_MAX-1 .. -(POS_MAX-1), sinusoids as the real export bakes them in."""
    positions = np.arange(POS_MAX - 1, -POS_MAX, -1, dtype=np.float32)[:, None]
    inverse = np.exp(np.arange(0, D, 2, dtype=np.float32) * -(np.log(10000.0) / D))
    table = np.zeros((1, positions.shape[0], D), dtype=np.float32)
    table[0, :, 0::2] = np.sin(positions * inverse)
    table[0, :, 1::2] = np.cos(positions * inverse)
    return table


def feed_forward(g, x):
    h = g.layer_norm(x)
    h = g.swish(g.linear(h, D, FF, hint="ff_in"))
    h = g.linear(h, FF, D, gain=BRANCH_GAIN, hint="ff_out")
    return g.op("Add", [x, g.op("Mul", [h, g.const(0.5, np.float32)])], "ff_res")


def attention(g, x, pos, frames):
    h = g.layer_norm(x)
    split = g.const([0, 0, HEADS, DK], np.int64)

    def heads(y):
        return g.op("Transpose", [g.op("Reshape", [y, split])], perm=[0, 2, 1, 3])  # [B,H,T,DK]

    q = heads(g.linear(h, D, D, hint="q"))
    k = heads(g.linear(h, D, D, hint="k"))
    v = heads(g.linear(h, D, D, hint="v"))
    p = g.linear(pos, D, D, bias=False, hint="pos")  # [1,2T-1,D]
    p = g.op("Transpose", [g.op("Reshape", [p, split])], perm=[0, 2, 3, 1])  # [1,H,DK,2T-1]
    u = g.init(g.rng.normal(0, 0.02, size=(HEADS, 1, DK)).astype(np.float32), "pos_bias_u")
    w = g.init(g.rng.normal(0, 0.02, size=(HEADS, 1, DK)).astype(np.float32), "pos_bias_v")
    ac = g.op("MatMul", [g.op("Add", [q, u]), g.op("Transpose", [k], perm=[0, 1, 3, 2])], "ac")
    bd = g.op("MatMul", [g.op("Add", [q, w]), p], "bd")  # [B,H,T,2T-1]
    # Relative shift: pad one column in front, view as [2T, T], drop the first row, view back.
    bd = g.op("Pad", [bd, g.const([0, 0, 0, 1, 0, 0, 0, 0], np.int64)], "shift_pad")
    bd = g.op("Reshape", [bd, g.op("Concat", [g.const([0, 0, -1], np.int64), frames], axis=0)])
    bd = g.op("Slice", [bd, g.const([1], np.int64), g.const([1 << 62], np.int64), g.const([2], np.int64)])
    bd = g.op("Reshape", [bd, g.op("Concat", [g.const([0, 0], np.int64), frames, g.const([-1], np.int64)],
                                   axis=0)])
    bd = g.op("Slice", [bd, g.const([0], np.int64), frames, g.const([3], np.int64)], "shift_cut")
    scores = g.op("Mul", [g.op("Add", [ac, bd]), g.const(1.0 / np.sqrt(DK), np.float32)], "scores")
    weights = g.op("Softmax", [scores], axis=-1)
    y = g.op("Transpose", [g.op("MatMul", [weights, v])], perm=[0, 2, 1, 3])
    y = g.op("Reshape", [y, g.const([0, 0, D], np.int64)])
    y = g.linear(y, D, D, gain=BRANCH_GAIN, hint="att_out")
    return g.op("Add", [x, y], "att_res")


def convolution(g, x):
    h = g.layer_norm(x)
    h = g.linear(h, D, 2 * D, hint="pw1")
    a, b = g.op("Split", [h, g.const([D, D], np.int64)], "glu", outputs=2, axis=-1)
    h = g.op("Mul", [a, g.op("Sigmoid", [b])], "glu")
    h = g.op("Transpose", [h], perm=[0, 2, 1])
    depthwise = g.init((g.rng.normal(0, 1.0 / 3.0, size=(D, 1, KERNEL))).astype(np.float32), "dw_w")
    shift = g.init(g.rng.normal(0, 0.02, size=D).astype(np.float32), "dw_b")  # batch norm, folded
    h = g.op("Conv", [h, depthwise, shift], "dw", group=D, kernel_shape=[KERNEL], pads=[KERNEL // 2] * 2)
    h = g.swish(g.op("Transpose", [h], perm=[0, 2, 1]))
    h = g.linear(h, D, D, gain=BRANCH_GAIN, hint="pw2")
    return g.op("Add", [x, h], "conv_res")


def encoder(path, layers, seed):
    g = Graph(seed)
    x = g.op("Unsqueeze", [g.op("Transpose", ["audio_signal"], perm=[0, 2, 1]), g.const([1], np.int64)])
    # Subsampling: three stride-2 convolutions (the last two depthwise + pointwise), then a linear map.
    x = g.op("Relu", [g.op("Conv", [x, g.init(g.rng.normal(0, 0.3, (SUB, 1, 3, 3)).astype(np.float32), "sub0"),
                                   g.init(np.zeros(SUB, np.float32), "sub0_b")],
                           kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])])
    for stage in (1, 2):
        x = g.op("Conv", [x, g.init(g.rng.normal(0, 0.3, (SUB, 1, 3, 3)).astype(np.float32), "sub_dw"),
                          g.init(np.zeros(SUB, np.float32), "sub_dw_b")],
                 kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1], group=SUB)
        x = g.op("Relu", [g.op("Conv", [x, g.init(g.rng.normal(0, 1.0 / 16, (SUB, SUB, 1, 1)).astype(np.float32),
                                                      "sub_pw"), g.init(np.zeros(SUB, np.float32), "sub_pw_b")],
                               kernel_shape=[1, 1])])
    x = g.op("Transpose", [x], perm=[0, 2, 1, 3])
    x = g.op("Reshape", [x, g.const([0, 0, SUB * MELS // 8], np.int64)])
    x = g.linear(x, SUB * MELS // 8, D, hint="sub_out")

    frames = g.op("Shape", [x], "frames", start=1, end=2)
    table = g.init(positional_table(), "pe")
    pos = g.op("Slice", [table, g.op("Sub", [g.const([POS_MAX], np.int64), frames]),
                         g.op("Add", [g.const([POS_MAX - 1], np.int64), frames]), g.const([1], np.int64)], "pos_emb")
    for layer in range(layers):
        x = feed_forward(g, x)
        x = attention(g, x, pos, frames)
        x = convolution(g, x)
        x = feed_forward(g, x)
        x = g.layer_norm(x)
        print("encoder layer %d/%d" % (layer + 1, layers), flush=True)
    g.nodes.append(helper.make_node("Transpose", [x], ["outputs"], perm=[0, 2, 1]))

    # Valid frames after each stride-2 stage: floor((L - 1) / 2) + 1.
    length = g.op("Cast", ["length"], to=TensorProto.FLOAT)
    for _ in range(3):
        length = g.op("Add", [g.op("Floor", [g.op("Div", [g.op("Sub", [length, g.const(1.0, np.float32)]),
                                                          g.const(2.0, np.float32)])]),
                              g.const(1.0, np.float32)])
    g.nodes.append(helper.make_node("Cast", [length], ["encoded_lengths"], to=TensorProto.INT64))

    inputs = [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", MELS, "time"]),
              helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])]
    outputs = [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", D, "enc_time"]),
               helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])]
    return save(helper.make_graph(g.nodes, "encoder", inputs, outputs, g.inits), path)


class Decoder:
    """The decoder+joint's weights, kept so NumPy can run the same network for calibration."""

    def __init__(self, seed):
        rng = np.random.default_rng(seed)
        g = Graph(seed)
        self.embedding = rng.integers(-127, 128, size=(VOCAB, PRED), dtype=np.int8)
        self.embedding[BLANK] = 0  # the blank is the start symbol and embeds as zeros
        self.embedding_scale = np.float32(1.0 / 73.3)
        g.rng = rng
        self.lstm = [(g.quantized_weight(PRED, 4 * PRED), g.quantized_weight(PRED, 4 * PRED),
                      rng.normal(0, 0.1, 4 * PRED).astype(np.float32)) for _ in range(2)]
        self.enc = g.quantized_weight(D, JOINT)
        self.pred = g.quantized_weight(PRED, JOINT)
        self.out = g.quantized_weight(JOINT, VOCAB + DURATIONS, gain=2.0)
        self.bias = np.zeros(VOCAB + DURATIONS, np.float32)
        self.bias[:SPECIAL_TOKENS] = -30.0  # the model never says its control tokens
        # Durations 0..4 frames: mostly one or two, as speech decodes.
        self.bias[VOCAB:] = np.array([-0.4, 1.2, 0.9, 0.4, 0.1], np.float32)

    @staticmethod
    def dense(x, weight):
        w, scale = weight
        return x @ (w.astype(np.float32) * scale)

    def step(self, frame, token, h, c):
        x = self.embedding[token].astype(np.float32) * self.embedding_scale
        hs, cs = [], []
        for layer, (wx, wh, b) in enumerate(self.lstm):
            gates = self.dense(x, wx) + self.dense(h[layer], wh) + b
            i, f, g, o = np.split(gates, 4)
            sig = lambda v: 1.0 / (1.0 + np.exp(-v))
            cell = sig(f) * c[layer] + sig(i) * np.tanh(g)
            x = sig(o) * np.tanh(cell)
            hs.append(x)
            cs.append(cell)
        hidden = np.maximum(self.dense(frame, self.enc) + self.dense(x, self.pred), 0.0)
        return self.dense(hidden, self.out) + self.bias, np.stack(hs), np.stack(cs)

    def greedy(self, frames):
        """The worker's greedy TDT loop; returns the tokens and the durations chosen."""
        h = np.zeros((2, PRED), np.float32)
        c = np.zeros((2, PRED), np.float32)
        t, emitted, last = 0, 0, BLANK
        tokens, steps = [], []
        while t < len(frames):
            logits, nh, nc = self.step(frames[t], last, h, c)
            token = int(np.argmax(logits[:VOCAB]))
            step = int(np.argmax(logits[VOCAB:]))
            steps.append(step)
            if token != BLANK:
                h, c, last = nh, nc, token
                tokens.append(token)
                emitted += 1
            if step > 0:
                t += step
                emitted = 0
            elif token == BLANK or emitted >= 10:
                t += 1
                emitted = 0
        return tokens, steps

    def calibrate(self, frames):
        """Sets the blank's bias so that about TOKENS_PER_SECOND come out of these encoder
        frames [frames, D]."""
        seconds = len(frames) / FRAMES_PER_SECOND
        low, high = -30.0, 60.0
        for _ in range(16):
            self.bias[BLANK] = (low + high) / 2
            tokens, _ = self.greedy(frames)
            if len(tokens) / seconds > TOKENS_PER_SECOND:
                low = self.bias[BLANK]
            else:
                high = self.bias[BLANK]
        tokens, steps = self.greedy(frames)
        mix = np.bincount(steps, minlength=DURATIONS) / max(1, len(steps))
        return len(tokens) / seconds, mix

    def write(self, path):
        g = Graph(0)
        target = g.op("Cast", [g.op("Reshape", ["targets", g.const([-1], np.int64)])], to=TensorProto.INT64)
        x = g.op("Gather", [g.init(self.embedding, "embedding"), target], axis=0)
        x = g.op("DequantizeLinear", [x, g.init(np.array(self.embedding_scale, np.float32), "embedding_s"),
                                      g.const(0, np.int8)])  # [B,PRED]
        hs, cs = [], []
        for layer, (wx, wh, b) in enumerate(self.lstm):
            index = g.const(layer, np.int64)
            h = g.op("Gather", ["input_states_1", index], axis=0)
            c = g.op("Gather", ["input_states_2", index], axis=0)
            gates = g.op("Add", [g.linear(x, PRED, 4 * PRED, bias=b, weight=wx, hint="lstm_x"),
                                 g.linear(h, PRED, 4 * PRED, bias=False, weight=wh, hint="lstm_h")])
            i, f, gg, o = g.op("Split", [gates, g.const([PRED] * 4, np.int64)], "gates", outputs=4, axis=-1)
            cell = g.op("Add", [g.op("Mul", [g.op("Sigmoid", [f]), c]),
                                g.op("Mul", [g.op("Sigmoid", [i]), g.op("Tanh", [gg])])], "cell")
            x = g.op("Mul", [g.op("Sigmoid", [o]), g.op("Tanh", [cell])], "hidden")
            hs.append(g.op("Unsqueeze", [x, g.const([0], np.int64)]))
            cs.append(g.op("Unsqueeze", [cell, g.const([0], np.int64)]))
        g.nodes.append(helper.make_node("Concat", hs, ["output_states_1"], axis=0))
        g.nodes.append(helper.make_node("Concat", cs, ["output_states_2"], axis=0))
        frame = g.op("Transpose", ["encoder_outputs"], perm=[0, 2, 1])  # [B,T,D]
        f = g.op("Unsqueeze", [g.linear(frame, D, JOINT, bias=False, weight=self.enc, hint="joint_enc"),
                               g.const([2], np.int64)])  # [B,T,1,J]
        p = g.linear(x, PRED, JOINT, bias=False, weight=self.pred, hint="joint_pred")
        p = g.op("Unsqueeze", [p, g.const([1, 2], np.int64)])  # [B,1,1,J]
        hidden = g.op("Relu", [g.op("Add", [f, p])])
        logits = g.linear(hidden, JOINT, VOCAB + DURATIONS, bias=self.bias, weight=self.out, hint="joint_out")
        g.nodes.append(helper.make_node("Identity", [logits], ["outputs"]))
        g.nodes.append(helper.make_node("Identity", ["target_length"], ["prednet_lengths"]))
        inputs = [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["batch", D, "enc_time"]),
                  helper.make_tensor_value_info("targets", TensorProto.INT32, ["batch", "tgt_len"]),
                  helper.make_tensor_value_info("target_length", TensorProto.INT32, ["batch"]),
                  helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, "batch", PRED]),
                  helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "batch", PRED])]
        outputs = [helper.make_tensor_value_info("outputs", TensorProto.FLOAT,
                                                 ["batch", "enc_time", "tgt_len", VOCAB + DURATIONS]),
                   helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["batch"]),
                   helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, "batch", PRED]),
                   helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, "batch", PRED])]
        return save(helper.make_graph(g.nodes, "decoder_joint", inputs, outputs, g.inits), path)


def vocabulary(path):
    """8192 pieces and the blank: control tokens first, then word starts and word pieces, some
    punctuation, as a sentencepiece vocabulary has them."""
    rng = np.random.default_rng(3)
    letters = "abcdefghijklmnopqrstuvwxyz"
    with open(path + ".partial", "w", encoding="utf-8", newline="\n") as out:
        for i in range(VOCAB):
            if i == 0:
                token = "<unk>"
            elif i < SPECIAL_TOKENS:
                token = "<|tag%d|>" % i
            elif i == BLANK:
                token = "<blk>"
            elif i % 97 == 0:
                token = ".,?!"[i % 4]
            else:
                piece = "".join(rng.choice(list(letters), size=int(rng.integers(2, 7))))
                token = ("\u2581" + piece) if i % 3 else piece
            out.write("%s %d\n" % (token, i))
    os.replace(path + ".partial", path)


def encoder_frames(tool, encoder_path, seconds):
    """The encoder's output for the tool's speech-like audio, [frames, D]; Gaussian noise without
    a tool."""
    if not tool:
        return np.random.default_rng(7).normal(0, 1, size=(int(seconds * FRAMES_PER_SECOND), D)).astype(np.float32)
    path = encoder_path + ".frames"
    subprocess.run([tool, encoder_path, str(seconds), path], check=True)
    try:
        channels, frames = np.fromfile(path, dtype=np.int64, count=2)
        return np.fromfile(path, dtype=np.float32, offset=16).reshape(frames, channels)
    finally:
        os.remove(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--layers", type=int, default=24)
    parser.add_argument("--encode-tool", help="bench-speech-encode, to tune the decoder on real encoder output")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    # The decoder goes last: its file standing means the set is complete.
    decoder_path = os.path.join(args.out, "decoder_joint-model.int8.onnx")
    if os.path.exists(decoder_path):
        os.remove(decoder_path)
    encoder_path = os.path.join(args.out, "encoder-model.int8.onnx")
    size = encoder(encoder_path, args.layers, 5)
    print("encoder-model.int8.onnx: %d bytes" % size, flush=True)
    vocabulary(os.path.join(args.out, "vocab.txt"))
    with open(os.path.join(args.out, "config.json"), "w") as out:
        json.dump({"model_type": "nemo-conformer-tdt", "features_size": MELS, "subsampling_factor": 8}, out)
    frames = encoder_frames(args.encode_tool, encoder_path, 30)
    deviation = np.linalg.norm(frames - frames.mean(0), axis=1).mean() / np.linalg.norm(frames, axis=1).mean()
    decoder = Decoder(11)
    rate, mix = decoder.calibrate(frames)
    print("decoder tuned on %d encoder frames (%.0f%% of a frame differs from the mean frame): %.2f tokens/s; "
          "durations 0-4: %s" % (len(frames), 100 * deviation, rate, " ".join("%.0f%%" % (100 * m) for m in mix)),
          flush=True)
    size = decoder.write(decoder_path)
    print("decoder_joint-model.int8.onnx: %d bytes" % size, flush=True)


if __name__ == "__main__":
    sys.exit(main())
