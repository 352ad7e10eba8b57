#!/usr/bin/python3
"""Writes small wake-word models for the tests, built with the onnx package's helpers.

band_energy.onnx: the score is sigmoid(gain * (mean log-mel energy of bands [low, high) - level)), so it
fires on sound in those bands and never on silence. The others break one part of the model contract.
Usage: make_models.py OUT_DIR [--low 5 --high 25 --level -10 --gain 1]
"""
import argparse
import os

import onnx
from onnx import TensorProto, helper


def band_energy(path, low, high, level, gain, bands=40, output="score", empty=False):
    features = helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, 1, bands, 147])
    score = helper.make_tensor_value_info(output, TensorProto.FLOAT, [None])
    init = [
        helper.make_tensor("starts", TensorProto.INT64, [1], [low]),
        helper.make_tensor("ends", TensorProto.INT64, [1], [high]),
        helper.make_tensor("axes", TensorProto.INT64, [1], [2]),
        helper.make_tensor("level", TensorProto.FLOAT, [1], [level]),
        helper.make_tensor("gain", TensorProto.FLOAT, [1], [gain]),
    ]
    if empty:
        init.append(helper.make_tensor("none", TensorProto.INT64, [1], [0]))
    nodes = [
        helper.make_node("Slice", ["features", "starts", "ends", "axes"], ["band"]),
        helper.make_node("ReduceMean", ["band"], ["mean"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Sub", ["mean", "level"], ["above"]),
        helper.make_node("Mul", ["above", "gain"], ["scaled"]),
    ]
    if empty:
        nodes.append(helper.make_node("Sigmoid", ["scaled"], ["full"]))
        nodes.append(helper.make_node("Slice", ["full", "none", "none"], [output]))
    else:
        nodes.append(helper.make_node("Sigmoid", ["scaled"], [output]))
    graph = helper.make_graph(nodes, "wake", [features], [score], init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--low", type=int, default=5)
    parser.add_argument("--high", type=int, default=25)
    parser.add_argument("--level", type=float, default=-10.0)
    parser.add_argument("--gain", type=float, default=1.0)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    out = lambda name: os.path.join(args.out, name)
    band_energy(out("band_energy.onnx"), args.low, args.high, args.level, args.gain)
    band_energy(out("wrong_shape.onnx"), args.low, args.high, args.level, args.gain, bands=39)
    band_energy(out("no_score.onnx"), args.low, args.high, args.level, args.gain, output="probability")
    band_energy(out("empty_score.onnx"), args.low, args.high, args.level, args.gain, empty=True)
    with open(out("not_a_model.onnx"), "wb") as f:
        f.write(b"this is not an ONNX model\n")


if __name__ == "__main__":
    main()
