#!/usr/bin/python3
"""Writes tiny stand-ins for the speech model's two graphs, with the real tensor names,
types and ranks, so the worker can be tested end to end without the real weights.

  <out>/script  encoder that plays back a fixed token/duration script, the self-checking
                decoder+joint, vocab.txt, config.json ("int8" file names); under the plain
                file names the probe encoder, so a test can tell which precision was loaded
  <out>/probe   encoder whose output is every 8th feature frame, padded to 1024 channels
  <out>/weighted the probe encoder's output through identity products (a 4 MiB weight, read as it
                is stored on every run)
  <out>/heavy   the weighted encoder with a 64 MiB weight besides, for loads short of memory
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
IR_VERSION = 8
CHANNELS = 1024
MELS = 128
STATE = 640
VOCAB = 8193
BLANK = 8192
DURATIONS = 5
POISON = 1
TMAX = 256

# frame -> (token, duration index); every other frame is a blank that moves one frame on.
SCRIPT = {0: (10, 0), 1: (BLANK, 2), 2: (BLANK, 1), 3: (20, 1), 4: (BLANK, 1), 5: (99, 1)}

SPECIAL = {0: "<unk>", 1: "<|nospeech|>", 2: "<pad>", 10: "\u2581Hello", 11: ",", 12: "\u2581wor",
           13: "ld", 14: "<|pnc|>", 15: "\u2581", 16: "<unk>", 17: "\u043b\u043a\u0438", 18: "\u2581?",
           19: "<pad>", 30: "\u2581end", 110: "\u2581extra", BLANK: "<blk>"}


def const(name, values, dtype):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def lengths_nodes():
    return [helper.make_node("Add", ["length", "seven"], ["length_plus"]),
            helper.make_node("Div", ["length_plus", "eight"], ["encoded_lengths"])]


def encoder_io():
    inputs = [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", MELS, "time"]),
              helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])]
    outputs = [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", CHANNELS, "enc_time"]),
               helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])]
    return inputs, outputs


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="hlv-tiny")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, path)


def script_encoder(path):
    table = np.zeros((1, 2, TMAX), dtype=np.float32)
    table[0, 0, :] = BLANK
    table[0, 1, :] = 1
    for frame, (token, duration) in SCRIPT.items():
        table[0, 0, frame] = token
        table[0, 1, frame] = duration
    inits = [numpy_helper.from_array(table, "script"),
             const("seven", [7], np.int64), const("eight", [8], np.int64),
             const("pad_channels", [0, 0, 0, 0, CHANNELS - 2, 0], np.int64),
             const("zero", [0], np.int64), const("axis2", [2], np.int64), const("width", [CHANNELS], np.int64)]
    nodes = [
        helper.make_node("Pad", ["script", "pad_channels"], ["script_full"]),
        helper.make_node("Shape", ["audio_signal"], ["time"], start=2, end=3),
        helper.make_node("Add", ["time", "seven"], ["time_plus"]),
        helper.make_node("Div", ["time_plus", "eight"], ["enc_time"]),
        helper.make_node("Slice", ["script_full", "zero", "enc_time", "axis2"], ["script_part"]),
        helper.make_node("Shape", ["audio_signal"], ["batch"], start=0, end=1),
        helper.make_node("Concat", ["batch", "width", "enc_time"], ["out_shape"], axis=0),
        helper.make_node("Expand", ["script_part", "out_shape"], ["outputs"]),
    ] + lengths_nodes()
    inputs, outputs = encoder_io()
    save(helper.make_graph(nodes, "script_encoder", inputs, outputs, inits), path)


def probe_encoder(path):
    inits = [const("seven", [7], np.int64), const("eight", [8], np.int64),
             const("zero", [0], np.int64), const("far", [1 << 62], np.int64), const("axis2", [2], np.int64),
             const("pad_channels", [0, 0, 0, 0, CHANNELS - MELS, 0], np.int64)]
    nodes = [
        helper.make_node("Slice", ["audio_signal", "zero", "far", "axis2", "eight"], ["every_eighth"]),
        helper.make_node("Pad", ["every_eighth", "pad_channels"], ["outputs"]),
    ] + lengths_nodes()
    inputs, outputs = encoder_io()
    save(helper.make_graph(nodes, "probe_encoder", inputs, outputs, inits), path)


def weighted_encoder(path):
    """The probe encoder's output through identity products: the same values, from a graph with
    a weight large enough to be kept apart from the graph in a derived copy."""
    inits = [const("seven", [7], np.int64), const("eight", [8], np.int64),
             const("zero", [0], np.int64), const("far", [1 << 62], np.int64), const("axis2", [2], np.int64),
             const("pad_channels", [0, 0, 0, 0, CHANNELS - MELS, 0], np.int64),
             numpy_helper.from_array(np.eye(CHANNELS, dtype=np.float32), "identity")]
    nodes = [
        helper.make_node("Slice", ["audio_signal", "zero", "far", "axis2", "eight"], ["every_eighth"]),
        helper.make_node("Pad", ["every_eighth", "pad_channels"], ["padded"]),
        helper.make_node("Transpose", ["padded"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames", "identity"], ["same"]),
        helper.make_node("Transpose", ["same"], ["channels_first"], perm=[0, 2, 1]),
        # As the left operand the weight is read from where it is stored on every run, not from
        # a packed copy.
        helper.make_node("MatMul", ["identity", "channels_first"], ["outputs"]),
    ] + lengths_nodes()
    inputs, outputs = encoder_io()
    save(helper.make_graph(nodes, "weighted_encoder", inputs, outputs, inits), path)


def heavy_encoder(path):
    """The weighted encoder with a product through a 64 MiB weight (the identity, then zeros): a
    load that needs tens of megabytes more than the files' checks do."""
    wide = np.zeros((CHANNELS, 16 * CHANNELS), dtype=np.float32)
    wide[:, :CHANNELS] = np.eye(CHANNELS, dtype=np.float32)
    inits = [const("seven", [7], np.int64), const("eight", [8], np.int64),
             const("zero", [0], np.int64), const("far", [1 << 62], np.int64), const("axis2", [2], np.int64),
             const("channels", [CHANNELS], np.int64),
             const("pad_channels", [0, 0, 0, 0, CHANNELS - MELS, 0], np.int64),
             numpy_helper.from_array(wide, "wide"),
             numpy_helper.from_array(np.eye(CHANNELS, dtype=np.float32), "identity")]
    nodes = [
        helper.make_node("Slice", ["audio_signal", "zero", "far", "axis2", "eight"], ["every_eighth"]),
        helper.make_node("Pad", ["every_eighth", "pad_channels"], ["padded"]),
        helper.make_node("Transpose", ["padded"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames", "wide"], ["widened"]),
        helper.make_node("Slice", ["widened", "zero", "channels", "axis2"], ["same"]),
        helper.make_node("Transpose", ["same"], ["channels_first"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["identity", "channels_first"], ["outputs"]),
    ] + lengths_nodes()
    inputs, outputs = encoder_io()
    save(helper.make_graph(nodes, "heavy_encoder", inputs, outputs, inits), path)


def decoder_joint(path):
    f = np.float32
    inits = [const("zero", [0], np.int64), const("one", [1], np.int64), const("two", [2], np.int64),
             const("axis1", [1], np.int64), const("flat", [-1], np.int64),
             const("state_shape", [1, -1, 1], np.int64), const("index0", 0, np.int64),
             const("blank", BLANK, f), const("poison", POISON, f), const("fzero", 0.0, f), const("fone", 1.0, f),
             const("vocab_depth", [VOCAB], np.int64), const("duration_depth", [DURATIONS], np.int64),
             const("onehot_values", [0.0, 10.0], f), const("unsqueeze_axes", [1, 2], np.int64)]
    nodes = [
        helper.make_node("Slice", ["encoder_outputs", "zero", "one", "axis1"], ["c0_3d"]),
        helper.make_node("Reshape", ["c0_3d", "flat"], ["c0"]),
        helper.make_node("Slice", ["encoder_outputs", "one", "two", "axis1"], ["c1_3d"]),
        helper.make_node("Reshape", ["c1_3d", "flat"], ["c1"]),
        helper.make_node("Gather", ["input_states_1", "index0"], ["h_layer0"], axis=0),
        helper.make_node("Gather", ["h_layer0", "index0"], ["s"], axis=1),
        helper.make_node("Gather", ["input_states_2", "index0"], ["c_layer0"], axis=0),
        helper.make_node("Gather", ["c_layer0", "index0"], ["previous"], axis=1),
        helper.make_node("Equal", ["c0", "blank"], ["is_blank"]),
        helper.make_node("Add", ["c0", "s"], ["shifted"]),
        helper.make_node("Where", ["is_blank", "c0", "shifted"], ["candidate"]),
        helper.make_node("Equal", ["s", "fzero"], ["at_start"]),
        helper.make_node("Where", ["at_start", "blank", "previous"], ["expected"]),
        helper.make_node("Reshape", ["targets", "flat"], ["targets_flat"]),
        helper.make_node("Cast", ["targets_flat"], ["targets_f"], to=TensorProto.FLOAT),
        helper.make_node("Equal", ["targets_f", "expected"], ["target_ok"]),
        helper.make_node("Where", ["target_ok", "candidate", "poison"], ["token"]),
        helper.make_node("Cast", ["token"], ["token_i"], to=TensorProto.INT64),
        helper.make_node("OneHot", ["token_i", "vocab_depth", "onehot_values"], ["token_logits"], axis=-1),
        helper.make_node("Cast", ["c1"], ["c1_i"], to=TensorProto.INT64),
        helper.make_node("OneHot", ["c1_i", "duration_depth", "onehot_values"], ["duration_logits"], axis=-1),
        helper.make_node("Concat", ["token_logits", "duration_logits"], ["logits"], axis=-1),
        helper.make_node("Unsqueeze", ["logits", "unsqueeze_axes"], ["outputs"]),
        helper.make_node("Add", ["input_states_1", "fone"], ["output_states_1"]),
        helper.make_node("Mul", ["input_states_2", "fzero"], ["cleared"]),
        helper.make_node("Reshape", ["token", "state_shape"], ["token_3d"]),
        helper.make_node("Add", ["cleared", "token_3d"], ["output_states_2"]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
    ]
    inputs = [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["batch", CHANNELS, "enc_time"]),
              helper.make_tensor_value_info("targets", TensorProto.INT32, ["batch", "tgt_len"]),
              helper.make_tensor_value_info("target_length", TensorProto.INT32, ["batch"]),
              helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, "batch", STATE]),
              helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "batch", STATE])]
    outputs = [helper.make_tensor_value_info("outputs", TensorProto.FLOAT,
                                             ["batch", "enc_time", "tgt_len", VOCAB + DURATIONS]),
               helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["batch"]),
               helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, "batch", STATE]),
               helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, "batch", STATE])]
    save(helper.make_graph(nodes, "decoder_joint", inputs, outputs, inits), path)


def vocabulary(path):
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for i in range(VOCAB):
            token = SPECIAL.get(i, "<|tag%d|>" % i if 3 <= i <= 9 else "\u2581tok%d" % i)
            out.write("%s %d\n" % (token, i))


def folder(path, encoder, plain_encoder):
    os.makedirs(path, exist_ok=True)
    encoder(os.path.join(path, "encoder-model.int8.onnx"))
    decoder_joint(os.path.join(path, "decoder_joint-model.int8.onnx"))
    if plain_encoder:
        plain_encoder(os.path.join(path, "encoder-model.onnx"))
        decoder_joint(os.path.join(path, "decoder_joint-model.onnx"))
    vocabulary(os.path.join(path, "vocab.txt"))
    with open(os.path.join(path, "config.json"), "w") as out:
        json.dump({"model_type": "nemo-conformer-tdt", "features_size": MELS, "subsampling_factor": 8}, out)


def main():
    out = sys.argv[1]
    folder(os.path.join(out, "script"), script_encoder, probe_encoder)
    folder(os.path.join(out, "probe"), probe_encoder, None)
    folder(os.path.join(out, "weighted"), weighted_encoder, None)
    folder(os.path.join(out, "heavy"), heavy_encoder, None)


if __name__ == "__main__":
    main()
