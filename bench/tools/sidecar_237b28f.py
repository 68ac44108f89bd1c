#!/usr/bin/env python3
"""Vision sidecar: faces and motion in a folder of sampled frames.

    analyze.py --frames DIR --fps RATE --model FILE --out FILE
    analyze.py --check --model FILE

Reads the JPEG frames of DIR in name order (taken RATE per second of video),
finds faces with the model (an OpenCV cascade .xml, whose finds the cascade
CONFIRM_MODEL beside it must confirm, or a YuNet .onnx), measures
how much each part of the picture moves, and writes the vision record as JSON
to FILE. Exit 0 on success; exit 1 with a message on standard error otherwise.

With --check it only tells whether it can run: it imports its modules and
loads the face model, and prints one line for each thing missing ("cv2",
"numpy", or "model" and the reason), exiting 1 when there is any.
"""

import argparse
import json
import os
import sys
import tempfile

# The motion grid over the whole frame.
GRID_COLS = 16
GRID_ROWS = 9
# Frames are compared at this width (height by aspect) after a light blur,
# so that compression noise does not count as motion.
MOTION_WIDTH = 160
# Per-pixel differences at or below this are noise.
MOTION_NOISE = 8


class Failure(Exception):
    pass


def parse_args(argv):
    parser = argparse.ArgumentParser(description="faces and motion in sampled frames")
    parser.add_argument("--frames", required=True)
    parser.add_argument("--fps", required=True, type=float)
    parser.add_argument("--model", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    if not args.fps > 0:
        raise Failure("--fps must be a positive number")
    return args


# Faces are looked for in a copy of the frame at most this wide (the vision
# run samples frames at this width already), so that a larger frame neither
# costs more time nor gives the cascades more fine texture to misread.
DETECT_WIDTH = 640
# The cascades that confirm a find of the face model, read from the model's
# folder. A find counts only when the frontal-face cascade "alt", trained
# apart from the default one, sees a face of about the same box around it:
# the two rarely fire on the same patch of a fractal, a test pattern or the
# collar below a face, while a real face satisfies both.
CONFIRM_MODEL = "haarcascade_frontalface_alt.xml"
# The face model itself keeps even weakly supported finds (few neighbouring
# windows): the confirmation removes what it wrongly keeps.
FIND_NEIGHBOURS = 3
CONFIRM_NEIGHBOURS = 3
# The confirming search covers the find grown by this share of its width on
# every side, for faces between these shares of the find's width.
CONFIRM_MARGIN = 0.3
CONFIRM_SMALLEST = 0.6
CONFIRM_LARGEST = 1.6
CONFIRM_OVERLAP = 0.3


def load_cascade(cv2, path):
    if not os.path.isfile(path):
        raise Failure(f"face model not found: {path}")
    cascade = cv2.CascadeClassifier(path)
    if cascade.empty():
        raise Failure(f"cannot load the face model {path}")
    return cascade


def overlap(a, b):
    """Intersection over union of two (x, y, w, h) boxes."""
    width = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
    height = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
    if width <= 0 or height <= 0:
        return 0.0
    common = width * height
    return common / (a[2] * a[3] + b[2] * b[3] - common)


class CascadeDetector:
    def __init__(self, cv2, path):
        self.cv2 = cv2
        self.finder = load_cascade(cv2, path)
        self.confirmer = load_cascade(cv2, os.path.join(os.path.dirname(path), CONFIRM_MODEL))

    def confirmed(self, gray, box):
        x, y, w, h = box
        height, width = gray.shape[:2]
        margin = int(w * CONFIRM_MARGIN)
        left, top = max(0, x - margin), max(0, y - margin)
        right, bottom = min(width, x + w + margin), min(height, y + h + margin)
        smallest, largest = int(w * CONFIRM_SMALLEST), int(w * CONFIRM_LARGEST)
        seen = self.confirmer.detectMultiScale(gray[top:bottom, left:right], scaleFactor=1.05,
                                               minNeighbors=CONFIRM_NEIGHBOURS, minSize=(smallest, smallest),
                                               maxSize=(largest, largest))
        return any(overlap((sx + left, sy + top, sw, sh), box) >= CONFIRM_OVERLAP for sx, sy, sw, sh in seen)

    def faces(self, image):
        cv2 = self.cv2
        height, width = image.shape[:2]
        factor = 1.0
        if width > DETECT_WIDTH:
            factor = width / DETECT_WIDTH
            image = cv2.resize(image, (DETECT_WIDTH, max(1, round(height / factor))), interpolation=cv2.INTER_AREA)
        # No equalisation: the cascades even out each window's contrast
        # themselves, and one curve for the whole frame, set by the
        # background (noise, a test pattern), flattens a small face inset in it.
        gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
        smallest = max(24, min(gray.shape[:2]) // 24)
        rects, _levels, weights = self.finder.detectMultiScale3(
            gray, scaleFactor=1.1, minNeighbors=FIND_NEIGHBOURS, minSize=(smallest, smallest),
            outputRejectLevels=True)
        found = []
        for (x, y, w, h), weight in zip(list(rects), list(weights)):
            box = (int(x), int(y), int(w), int(h))
            if self.confirmed(gray, box):
                found.append((x * factor, y * factor, w * factor, h * factor, float(weight)))
        return found


class YuNetDetector:
    def __init__(self, cv2, path):
        self.cv2 = cv2
        if not hasattr(cv2, "FaceDetectorYN"):
            raise Failure("this OpenCV has no FaceDetectorYN for the .onnx face model")
        self.detector = cv2.FaceDetectorYN.create(path, "", (320, 320), 0.6, 0.3, 5000)

    def faces(self, image):
        height, width = image.shape[:2]
        self.detector.setInputSize((width, height))
        _ok, rows = self.detector.detect(image)
        found = []
        if rows is not None:
            for row in rows:
                found.append((float(row[0]), float(row[1]), float(row[2]), float(row[3]), float(row[-1])))
        return found


def make_detector(cv2, path):
    if not os.path.isfile(path):
        raise Failure(f"face model not found: {path}")
    if path.lower().endswith(".onnx"):
        return YuNetDetector(cv2, path)
    return CascadeDetector(cv2, path)


def frame_files(folder):
    try:
        names = sorted(n for n in os.listdir(folder) if n.lower().endswith(".jpg"))
    except OSError as error:
        raise Failure(f"cannot read the frames folder {folder}: {error.strerror}")
    return [os.path.join(folder, n) for n in names]


def clip01(value):
    return min(max(value, 0.0), 1.0)


def face_record(x, y, w, h, score, width, height):
    # Fractions of the frame, cut to the picture.
    left, top = clip01(x / width), clip01(y / height)
    right, bottom = clip01((x + w) / width), clip01((y + h) / height)
    return {"x": left, "y": top, "w": right - left, "h": bottom - top, "score": score}


def motion_figures(np, diff):
    """Energy and centre of one difference image (values 0 … 255)."""
    height, width = diff.shape
    moving = np.where(diff > MOTION_NOISE, diff, 0).astype(np.float64)
    total = float(moving.sum())
    energy = total / (255.0 * width * height)
    if total <= 0:
        return energy, 0.5, 0.5
    xs = (np.arange(width) + 0.5) / width
    ys = (np.arange(height) + 0.5) / height
    cx = float((moving.sum(axis=0) * xs).sum() / total)
    cy = float((moving.sum(axis=1) * ys).sum() / total)
    return energy, cx, cy


def grid_of(np, cv2, accumulated):
    cells = cv2.resize(accumulated, (GRID_COLS, GRID_ROWS), interpolation=cv2.INTER_AREA)
    return [[float(v) for v in row] for row in cells]


def analyse(args):
    try:
        import cv2
        import numpy as np
    except ImportError as error:
        raise Failure(f"OpenCV for Python is not available: {error}")

    detector = make_detector(cv2, args.model)
    samples = []
    accumulated = None
    previous = None
    for index, path in enumerate(frame_files(args.frames)):
        image = cv2.imread(path, cv2.IMREAD_COLOR)
        if image is None:
            raise Failure(f"cannot read the frame {path}")
        height, width = image.shape[:2]
        faces = [face_record(*face, width, height) for face in detector.faces(image)]

        small_height = max(1, round(height * MOTION_WIDTH / width))
        small = cv2.resize(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY), (MOTION_WIDTH, small_height),
                           interpolation=cv2.INTER_AREA)
        small = cv2.GaussianBlur(small, (5, 5), 0)
        energy, cx, cy = 0.0, 0.5, 0.5
        if previous is not None and previous.shape == small.shape:
            diff = cv2.absdiff(small, previous)
            energy, cx, cy = motion_figures(np, diff)
            moving = np.where(diff > MOTION_NOISE, diff, 0).astype(np.float32)
            accumulated = moving if accumulated is None else accumulated + moving
        previous = small

        samples.append({
            "t": index / args.fps,
            "faces": faces,
            "motion_energy": energy,
            "motion_cx": cx,
            "motion_cy": cy,
        })

    if accumulated is None:
        grid = [[0.0] * GRID_COLS for _ in range(GRID_ROWS)]
    else:
        grid = grid_of(np, cv2, accumulated / max(1, len(samples) - 1))
    return {
        "samples": samples,
        "motion_grid": grid,
        "motion_cols": GRID_COLS,
        "motion_rows": GRID_ROWS,
        "cam_box": None,
    }


def write_record(record, path):
    # Written beside the target and renamed over it: a reader never sees half a record.
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".vision-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            json.dump(record, out, indent=2, allow_nan=False)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def check(argv):
    parser = argparse.ArgumentParser(description="whether the sidecar can run")
    parser.add_argument("--check", action="store_true", required=True)
    parser.add_argument("--model", required=True)
    args = parser.parse_args(argv)
    missing = []
    modules = {}
    for name in ("cv2", "numpy"):
        try:
            modules[name] = __import__(name)
        except ImportError as error:
            missing.append(name)
            print(f"vision sidecar: {name} cannot be imported: {error}", file=sys.stderr)
    if "cv2" in modules:
        try:
            make_detector(modules["cv2"], args.model)
        except Failure as error:
            missing.append(f"model {error}")
        except Exception as error:  # OpenCV answers a bad model file with its own error
            missing.append(f"model cannot load {args.model}: {error}")
    for line in missing:
        print(line)
    return 1 if missing else 0


def main(argv):
    if "--check" in argv:
        return check(argv)
    try:
        args = parse_args(argv)
        write_record(analyse(args), args.out)
    except Failure as error:
        print(f"vision sidecar: {error}", file=sys.stderr)
        return 1
    except (OSError, ValueError) as error:
        print(f"vision sidecar: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
