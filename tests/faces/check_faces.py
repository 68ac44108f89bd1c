#!/usr/bin/python3
"""The vision sidecar on a few cases of the labelled set: the true face is
found in at least 11 of every 12 samples, nothing else is reported as a face and no box is
wider than 1.4 times the true face.

    check_faces.py BUILD_DIR

Runs the sidecar as the vision run does (its own process, the face model
the build copies into BUILD_DIR/resources/models/vision) on each case of
labelled_set.small_cases(); the frames are kept in BUILD_DIR/faces-set.
"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import labelled_set  # noqa: E402

# At most one sample in this many may miss the face.
MISSES_PER_SAMPLE = 12
SIDECAR = os.path.join(SOURCE_DIR, "resources", "sidecars", "vision", "analyze.py")


def run_sidecar(frames, model, out):
    subprocess.run(["/usr/bin/python3", SIDECAR, "--frames", frames, "--fps", str(labelled_set.SAMPLE_RATE),
                    "--model", model, "--out", out], check=True, stdin=subprocess.DEVNULL, timeout=600)
    with open(out, encoding="utf-8") as f:
        return json.load(f)


def main(build_dir):
    model = os.path.join(build_dir, "resources", "models", "vision", "haarcascade_frontalface_default.xml")
    faults = []
    with tempfile.TemporaryDirectory(prefix="quillmoor-faces-") as work:
        for case in labelled_set.small_cases():
            frames = os.path.join(build_dir, "faces-set", case["name"])
            labelled_set.make_case(case, frames)
            record = run_sidecar(frames, model, os.path.join(work, case["name"] + ".json"))
            if len(record["samples"]) != case["samples"]:
                faults.append(f"{case['name']}: {len(record['samples'])} samples, {case['samples']} made")
            width, height = case["sample_width"], labelled_set.sample_height(case)
            misses = []
            for index, sample in enumerate(record["samples"]):
                boxes = [[f["x"] * width, f["y"] * height, f["w"] * width, f["h"] * height] for f in sample["faces"]]
                face_height, found, false, wider = labelled_set.judge_sample(case, index, boxes)
                rounded = [[round(v) for v in box] for box in boxes]
                truth = [[round(v) for v in box] for box in labelled_set.true_faces(case, index)]
                if face_height is not None and not found:
                    misses.append(f"{case['name']} #{index}: face {truth} not found; reported {rounded}")
                if false:
                    faults.append(f"{case['name']} #{index}: {false} false face(s); reported {rounded}, true {truth}")
                if wider:
                    faults.append(f"{case['name']} #{index}: a box wider than {labelled_set.WIDER_BOUND}x the true "
                                  f"face; reported {rounded}, true {truth}")
            # A face may go unseen in one sample of twelve (a blink of the
            # cascade), never in more.
            if len(misses) > len(record["samples"]) // MISSES_PER_SAMPLE:
                faults += misses
    for fault in faults:
        print(fault)
    print(f"{len(labelled_set.small_cases())} cases, {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")))
