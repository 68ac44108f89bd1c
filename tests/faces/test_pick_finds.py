#!/usr/bin/python3
"""Which of the face model's finds the vision sidecar keeps as faces
(analyze.pick_finds), as a table of cases: a true face with a larger box
around it, overlapping finds that the confirming cascade or the track
decides between, and finds that are apart; and the side-view finds of a
face turned away from the camera, in the frame and in its mirror image."""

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


# A side-view head box 100 px wide at (500, 200) in a frame 960 wide, and
# the same head found in the mirror image of that frame.
HEAD = (500, 200, 100, 100)
MIRRORED_HEAD = (960 - 500 - 100, 200, 100, 100)


class TurnedFaces(unittest.TestCase):
    def test_a_head_and_its_mirror_image_give_one_face_box(self):
        face = analyze.turned_face_box(HEAD, False, 960)
        from_mirror = analyze.turned_face_box(MIRRORED_HEAD, True, 960)
        # The face is narrower than the head and lies inside it, in the
        # frame's own pixels whichever image the cascade looked at.
        for box in (face, from_mirror):
            self.assertLess(box[2], HEAD[2])
            self.assertGreater(analyze.inside_share(box, HEAD), 0.99)
        self.assertEqual(face[1:], from_mirror[1:])
        # Mirrored, the face sits as far in from the head's other side.
        self.assertEqual(face[0] - HEAD[0], HEAD[0] + HEAD[2] - (from_mirror[0] + from_mirror[2]))

    def test_finds_of_one_face_are_merged_and_faces_apart_kept(self):
        cases = [
            ("one find", [find((100, 100, 40, 40), 1.0)], [(100, 100, 40, 40)]),
            ("the frame's and the mirror image's find of one face: their mean",
             [find((100, 100, 40, 40), 1.0), find((110, 104, 50, 50), 1.0)], [(105, 102, 45, 45)]),
            ("two faces apart: both", [find((100, 100, 40, 40), 1.0), find((600, 300, 40, 40), 1.0)],
             [(100, 100, 40, 40), (600, 300, 40, 40)]),
        ]
        for name, finds, merged in cases:
            with self.subTest(name):
                self.assertEqual(sorted(f.box for f in analyze.merge_turned(finds)), sorted(merged))


if __name__ == "__main__":
    unittest.main()
