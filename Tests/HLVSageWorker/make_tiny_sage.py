#!/usr/bin/python3
"""Writes a tiny SAGE model folder whose output is known in advance.

usage: make_tiny_sage.py FOLDER VARIANT [TEXT]
  text     the decoder spells TEXT byte by byte, then the end id
  endless  the decoder never produces the end id (always "a")
  tie      the first step scores "b" and "a" equally, then the end id
  guarded  like text, but the decoder fails at run time for encoder inputs of 24 ids or more
  badlogits  the decoder answers int64 logits
The vocabulary maps every byte symbol to 5 + the byte's value; ids 0-4 are special.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

MAX_STEPS = 200
VOCAB = 5 + 256
GUARD = 24


def byte_symbols():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, n = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + n)
            n += 1
    return table


def write_vocab(folder):
    symbols = byte_symbols()
    vocab = {"<pad>": 0, "<s>": 1, "</s>": 2, "<unk>": 3, "<mask>": 4}
    for b in range(256):
        vocab[symbols[b]] = 5 + b
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")


def encoder(path):
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "n"])
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "n", 1])
    nodes = [
        helper.make_node("Mul", ["input_ids", "attention_mask"], ["masked"]),
        helper.make_node("Cast", ["masked"], ["as_float"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["as_float", "axis2"], ["last_hidden_state"]),
    ]
    init = [numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2")]
    graph = helper.make_graph(nodes, "encoder", [ids, mask], [out], init)
    save(graph, path)


def decoder(path, rows, guarded=False, int_logits=False):
    mask = helper.make_tensor_value_info("encoder_attention_mask", TensorProto.INT64, [1, "n"])
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "m"])
    hidden = helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, [1, "n", 1])
    out_type = TensorProto.INT64 if int_logits else TensorProto.FLOAT
    out = helper.make_tensor_value_info("logits", out_type, [1, "m", VOCAB])
    table = np.zeros((MAX_STEPS, VOCAB), dtype=np.float32)
    for step, scores in enumerate(rows):
        for token, score in scores.items():
            table[step, token] = score
    init = [
        numpy_helper.from_array(table, "table"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero1"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "axis0"),
        numpy_helper.from_array(np.array(1, dtype=np.int64), "one"),
        numpy_helper.from_array(np.zeros(GUARD, dtype=np.float32), "guard"),
    ]
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Gather", ["ids_shape", "one"], ["m"], axis=0),
        helper.make_node("Unsqueeze", ["m", "axis0"], ["m1"]),
        helper.make_node("Slice", ["table", "zero1", "m1", "axis0"], ["rows"]),
        helper.make_node("Unsqueeze", ["rows", "axis0"], ["scores"]),
    ]
    last = "scores"
    if guarded:
        # Gather out of range fails the run for long inputs.
        nodes += [
            helper.make_node("Shape", ["encoder_attention_mask"], ["mask_shape"]),
            helper.make_node("Gather", ["mask_shape", "one"], ["n"], axis=0),
            helper.make_node("Gather", ["guard", "n"], ["guard_value"], axis=0),
            helper.make_node("Add", ["scores", "guard_value"], ["guarded_scores"]),
        ]
        last = "guarded_scores"
    if int_logits:
        nodes.append(helper.make_node("Cast", [last], ["logits"], to=TensorProto.INT64))
    else:
        nodes.append(helper.make_node("Identity", [last], ["logits"]))
    graph = helper.make_graph(nodes, "decoder", [mask, ids, hidden], [out], init)
    save(graph, path)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    folder, variant = sys.argv[1], sys.argv[2]
    text = sys.argv[3] if len(sys.argv) > 3 else "Привет, мир."
    os.makedirs(folder, exist_ok=True)
    write_vocab(folder)
    encoder(os.path.join(folder, "encoder_model_quantized.onnx"))
    spell = [{5 + b: 1.0} for b in text.encode("utf-8")] + [{2: 1.0}]
    if variant in ("text", "guarded", "badlogits"):
        rows = spell
    elif variant == "endless":
        rows = [{5 + ord("a"): 1.0}] * MAX_STEPS
    elif variant == "tie":
        rows = [{5 + ord("b"): 1.0, 5 + ord("a"): 1.0}, {2: 1.0}]
    else:
        raise SystemExit("unknown variant " + variant)
    decoder(os.path.join(folder, "decoder_model_quantized.onnx"), rows,
            guarded=variant == "guarded", int_logits=variant == "badlogits")


if __name__ == "__main__":
    main()
