#!/usr/bin/env python3
"""Writes the NumPy-made model files the calibrator's loader tests read.

Usage: make_fixtures.py OUT_DIR
"""
import json
import os
import struct
import sys
import zipfile

import numpy as np

PIXELS = 744
STATE = 40
PAIR_ID = bytes(range(0xA0, 0xB0))


def params(**overrides):
    arrays = {
        "z_threshold": np.linspace(2.0, 3.0, PIXELS, dtype=np.float32).reshape(24, 31),
        "valid_mask": (np.arange(PIXELS) % 3 != 0).astype(np.uint8),
        "state_mean": np.linspace(-1.0, 1.0, STATE),
        "state_std": np.linspace(0.5, 1.5, STATE),
        "thr_scale_user": np.array(1.25, dtype=np.float32),
        "bias_offset": np.full(PIXELS, 0.125, dtype=np.float32),
    }
    for name, value in overrides.items():
        if value is None:
            del arrays[name]
        else:
            arrays[name] = value
    return arrays


def safetensors(tensors, metadata=None):
    """A safetensors file written independently of the library: tensors in reverse name order."""
    header = {}
    if metadata is not None:
        header["__metadata__"] = metadata
    data = b""
    for name in sorted(tensors, reverse=True):
        array = np.ascontiguousarray(tensors[name], dtype="<f4")
        raw = array.tobytes()
        header[name] = {"dtype": "F32", "shape": list(array.shape),
                        "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + data


def network(seed):
    rng = np.random.default_rng(seed)
    shapes = {
        "fc1.weight": (256, STATE), "fc1.bias": (256,),
        "fc2.weight": (256, 256), "fc2.bias": (256,),
        "mu_head.weight": (PIXELS, 256), "mu_head.bias": (PIXELS,),
        "log_sigma_head.weight": (PIXELS, 256), "log_sigma_head.bias": (PIXELS,),
    }
    return {name: rng.uniform(-0.05, 0.05, shape).astype(np.float32)
            for name, shape in shapes.items()}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    path = lambda name: os.path.join(out, name)

    np.savez(path("good.npz"), **params())
    np.savez_compressed(path("good_compressed.npz"), **params())
    np.savez(path("minimal.npz"), **params(thr_scale_user=None, bias_offset=None))
    np.savez(path("z743.npz"), **params(z_threshold=np.ones(743, dtype=np.float32)))
    np.savez(path("fortran.npz"),
             **params(z_threshold=np.asfortranarray(np.ones((24, 31), dtype=np.float32))))
    np.savez(path("big_endian.npz"), **params(z_threshold=np.ones(PIXELS, dtype=">f4")))
    np.savez(path("mean_f32.npz"), **params(state_mean=np.zeros(STATE, dtype=np.float32)))
    np.savez(path("mask_i64.npz"), **params(valid_mask=np.ones(PIXELS, dtype=np.int64)))
    np.savez(path("no_mask.npz"), **params(valid_mask=None))
    np.savez(path("scale_vector.npz"), **params(thr_scale_user=np.ones(2, dtype=np.float32)))
    np.savez(path("std_nan.npz"), **params(state_std=np.full(STATE, np.nan)))

    with zipfile.ZipFile(path("huge_member.npz"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("big.npy", bytes(64 * 1024 * 1024 + 1))
        z.writestr("small.npy", b"abc")

    # A legacy pair: the pairing identifier in the NPZ and in the safetensors metadata.
    legacy = params(contact_pair_id=np.frombuffer(PAIR_ID, dtype=np.uint8))
    np.savez(path("legacy.npz"), **legacy)
    weights = network(7)
    with open(path("legacy.safetensors"), "wb") as f:
        f.write(safetensors(weights, {"contact_pair_id": PAIR_ID.hex(), "note": "x"}))
    with open(path("legacy_upper.safetensors"), "wb") as f:
        f.write(safetensors(weights, {"contact_pair_id": PAIR_ID.hex().upper()}))
    with open(path("legacy_other.safetensors"), "wb") as f:
        f.write(safetensors(weights, {"contact_pair_id": "00" * 16}))
    with open(path("unmarked.safetensors"), "wb") as f:
        f.write(safetensors(weights))
    # The network with reference outputs for one input, computed here in double precision.
    x = np.linspace(-1.0, 1.0, STATE).astype(np.float32)
    h1 = np.maximum(weights["fc1.weight"].astype(np.float64) @ x + weights["fc1.bias"], 0)
    h2 = np.maximum(weights["fc2.weight"].astype(np.float64) @ h1 + weights["fc2.bias"], 0)
    mu = weights["mu_head.weight"].astype(np.float64) @ h2 + weights["mu_head.bias"]
    r = weights["log_sigma_head.weight"].astype(np.float64) @ h2 + weights["log_sigma_head.bias"]
    sigma = np.maximum(r, 0) + np.log1p(np.exp(-np.abs(r))) + 0.1
    np.savez(path("reference_outputs.npz"), x=x, mu=mu, sigma=sigma)


if __name__ == "__main__":
    main()
