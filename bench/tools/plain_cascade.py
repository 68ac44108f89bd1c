#!/usr/bin/python3
"""The vision sidecar with a plain one-cascade face finder: the reference
that bench/faces compares the sidecar's own face finding against.

Same command line and record as resources/sidecars/vision/analyze.py; only
the faces differ: every detection of the given cascade at one pass over the
equalised frame (scale step 1.1, 6 neighbours, smallest face 1/24 of the
shorter side, at least 24 pixels).
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "resources", "sidecars", "vision"))
import analyze  # noqa: E402


class PlainCascade:
    def __init__(self, cv2, path):
        self.cv2 = cv2
        self.cascade = cv2.CascadeClassifier(path)
        if self.cascade.empty():
            raise analyze.Failure(f"cannot load the face model {path}")

    def faces(self, image):
        cv2 = self.cv2
        gray = cv2.equalizeHist(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY))
        height, width = gray.shape[:2]
        smallest = max(24, min(width, height) // 24)
        rects, _levels, weights = self.cascade.detectMultiScale3(
            gray, scaleFactor=1.1, minNeighbors=6, minSize=(smallest, smallest), outputRejectLevels=True)
        return [(float(x), float(y), float(w), float(h), float(weight))
                for (x, y, w, h), weight in zip(list(rects), list(weights))]


def _plain_detector(cv2, path):
    return PlainCascade(cv2, path)


def analyse(args):
    kept = analyze.make_detector
    analyze.make_detector = _plain_detector
    try:
        return analyze.analyse(args)
    finally:
        analyze.make_detector = kept


if __name__ == "__main__":
    analyze.make_detector = _plain_detector
    sys.exit(analyze.main(sys.argv[1:]))
