#!/usr/bin/python3
"""Which of the face model's finds the vision sidecar keeps as faces
(analyze.pick_finds), as a table of cases: a true face with a larger box
around it, overlapping finds that the confirming cascade or the track
decides between, and finds that are apart."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "resources", "sidecars", "vision"))
import analyze  # noqa: E402

FACE = (400, 300, 60, 60)
# Head and shoulders around FACE: about 1.8 times as wide, the face in its upper middle.
HEAD_AND_SHOULDERS = (376, 282, 108, 108)
# A find overlapping FACE but shifted by a third of its width.
BESIDE = (420, 306, 60, 60)
# The eyes and nose of a large face: a smaller find inside it.
LARGE_FACE = (200, 100, 150, 150)
INSIDE_LARGE = (240, 140, 80, 80)
ELSEWHERE = (1500, 800, 70, 70)


def find(box, agreement):
    return analyze.Find(box, 1.0, agreement)


CASES = [
    # (name, finds, track, boxes kept)
    ("a true face and a larger confirmed box around it: the true face",
     [find(HEAD_AND_SHOULDERS, 0.45), find(FACE, 0.9)], [], [FACE]),
    ("the larger box listed after the face: the true face",
     [find(FACE, 0.9), find(HEAD_AND_SHOULDERS, 0.45)], [], [FACE]),
    ("the larger box while the track follows the face: the true face",
     [find(HEAD_AND_SHOULDERS, 0.6), find(FACE, 0.8)], [FACE], [FACE]),
    ("a larger box that the confirming cascade rejects: the true face",
     [find(HEAD_AND_SHOULDERS, 0.1), find(FACE, 0.9)], [], [FACE]),
    ("a larger box both agree with equally, no track: the smaller one",
     [find(HEAD_AND_SHOULDERS, 0.9), find(FACE, 0.9)], [], [FACE]),
    ("two overlapping finds, the confirming cascade agrees with one",
     [find(BESIDE, 0.35), find(FACE, 0.85)], [], [FACE]),
    ("two overlapping finds both agreed with, the track follows the second",
     [find(FACE, 0.8), find(BESIDE, 0.8)], [BESIDE], [BESIDE]),
    ("a large face and a weakly agreed find inside it: the large face",
     [find(INSIDE_LARGE, 0.35), find(LARGE_FACE, 0.9)], [], [LARGE_FACE]),
    ("a find inside a large face that the track follows: the large face",
     [find(INSIDE_LARGE, 0.7), find(LARGE_FACE, 0.7)], [LARGE_FACE], [LARGE_FACE]),
    ("two faces apart: both",
     [find(FACE, 0.9), find(ELSEWHERE, 0.8)], [], [FACE, ELSEWHERE]),
    ("a face and, apart from it, a find the confirming cascade rejects: the face",
     [find(FACE, 0.9), find(ELSEWHERE, 0.0)], [], [FACE]),
    ("only rejected finds: none",
     [find(FACE, 0.2), find(HEAD_AND_SHOULDERS, 0.0)], [FACE], []),
    ("no finds: none", [], [FACE], []),
]


class PickFinds(unittest.TestCase):
    def test_cases(self):
        for name, finds, track, kept in CASES:
            with self.subTest(name):
                picked = [tuple(f.box) for f in analyze.pick_finds(finds, track)]
                self.assertEqual(sorted(picked), sorted(kept))


if __name__ == "__main__":
    unittest.main()
