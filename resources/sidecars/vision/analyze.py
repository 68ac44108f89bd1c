#!/usr/bin/env python3
"""Vision sidecar: faces and motion in a folder of sampled frames.

    analyze.py --frames DIR --fps RATE --model FILE --out FILE
    analyze.py --check --model FILE

Reads the JPEG frames of DIR in name order (taken RATE per second of video),
finds faces with the model (an OpenCV cascade .xml, whose finds the
detector CONFIRM_MODEL beside it must confirm and places, and of which
pick_finds keeps one per face; where they see no face, the side-view cascade
TURNED_MODEL beside it looks for a face turned away from the camera; or a
YuNet .onnx), measures
how much each part of the picture moves, and writes the vision record as JSON
to FILE. Exit 0 on success; exit 1 with a message on standard error otherwise.

With --check it only tells whether it can run: it imports its modules and
loads the face model, and prints one line for each thing missing ("cv2",
"numpy", or "model" and the reason), exiting 1 when there is any; when
nothing is missing it prints one JSON line, the answer the application waits
for: {"ready": true, "opencv": VERSION, "models": [FILE, ...]}.
"""

import argparse
import json
import math
import os
import sys
import tempfile
from typing import NamedTuple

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


# Faces are looked for in a copy of the frame at most this tall (frames at a
# source's own size are scaled down to it, smaller frames are searched as
# they are). With the cascade's smallest window of SMALLEST_FACE pixels, the
# smallest face found is 1/22.5 of the frame height: 48 pixels tall in a
# 1080p frame, 32 in a 720p one. Finer search costs more than the time the
# vision run may take.
DETECT_HEIGHT = 540
SMALLEST_FACE = 24
# Every FULL_SEARCH_EVERY-th sample is searched whole; the samples between
# are searched only around the faces picked in the sample before, grown by
# FOLLOW_MARGIN of their width on every side, for faces between FOLLOW_SMALLEST
# and FOLLOW_LARGEST of their width. A face cam moves little between two
# samples, and the whole-frame search is what costs the time.
FULL_SEARCH_EVERY = 2
FOLLOW_MARGIN = 1.5
FOLLOW_SMALLEST = 0.7
FOLLOW_LARGEST = 1.5
# The face model that confirms every frontal find of the cascade and places
# the face, read from the cascade's folder: BlazeFace's short-range detector
# (an NHWC input of CONFIRM_INPUT x CONFIRM_INPUT grey-as-colour pixels in
# [-1, 1]). The cascade fires on patches of game art, drawings and on the
# camera's frame beside a face; the detector, shown a square of CONFIRM_VIEW
# times the find's width around it, sees a face there only when one is, and
# its box is the face itself, never a larger frame around it. It also
# tolerates a head tilted sideways, which the cascade does not.
CONFIRM_MODEL = "face_detection_front_128x128_barracuda.onnx"
CONFIRM_INPUT = 128
CONFIRM_VIEW = 2.6
CONFIRM_SCORE = 0.75
# A confirmed face's centre lies inside the find, its width between these
# shares of the find's.
CONFIRMED_SMALLEST = 0.5
CONFIRMED_LARGEST = 1.6
# The cascade keeps even weakly supported finds (few neighbouring windows):
# the confirmation removes what it wrongly keeps.
FIND_NEIGHBOURS = 3
# A face seen in the sample before is looked for again by the detector alone,
# in a square of FOLLOW_VIEW times its width around it, for faces between
# FOLLOW_SMALLEST and FOLLOW_LARGEST of its width; one the detector loses is
# still looked for there for TRACK_MEMORY samples.
FOLLOW_VIEW = 3.0
FOLLOWED_SMALLEST = 0.6
FOLLOWED_LARGEST = 1.6
TRACK_MEMORY = 2
# Tilted faces. The cascade misses a head tilted more than about ten degrees,
# so while no face is followed, the whole-frame search also looks in copies
# of the frame turned by each of TILTS degrees (on a canvas large enough to
# keep its corners), at the first sample and every TILTED_SEARCH_EVERY-th
# one after (a multiple of FULL_SEARCH_EVERY): once found, the face is
# followed by the detector, which needs no turned copy.
TILTS = (15.0, -15.0)
TILTED_SEARCH_EVERY = 8
# The detector's anchors: (grid size, anchors per cell) of its two outputs.
ANCHOR_GRIDS = ((16, 2), (8, 6))


class FaceModel:
    """The confirming detector: faces in a square of a grey frame."""

    def __init__(self, cv2, np, path):
        if not os.path.isfile(path):
            raise Failure(f"face model not found: {path}")
        self.cv2, self.np = cv2, np
        self.net = cv2.dnn.readNetFromONNX(path)
        self.outputs = self.net.getUnconnectedOutLayersNames()
        centres = [((x + 0.5) / grid, (y + 0.5) / grid)
                   for grid, per in ANCHOR_GRIDS for y in range(grid) for x in range(grid) for _ in range(per)]
        self.anchors = np.array(centres, np.float32) * CONFIRM_INPUT

    def best_face(self, gray, cx, cy, side, accept):
        """The surest face in the square of `side` pixels centred on (cx, cy)
        for which accept(box) holds: (score, (x, y, w, h)) in frame pixels,
        or None. The square may reach past the frame's edges."""
        cv2, np = self.cv2, self.np
        height, width = gray.shape[:2]
        side = max(8, int(round(side)))
        left, top = int(round(cx - side / 2)), int(round(cy - side / 2))
        x0, y0 = min(max(left, 0), width - 1), min(max(top, 0), height - 1)
        x1, y1 = max(min(left + side, width), x0 + 1), max(min(top + side, height), y0 + 1)
        view = cv2.copyMakeBorder(gray[y0:y1, x0:x1], max(0, y0 - top), max(0, top + side - y1),
                                  max(0, x0 - left), max(0, left + side - x1), cv2.BORDER_REPLICATE)
        if view.shape[:2] != (side, side):
            view = cv2.resize(view, (side, side))
        scale = CONFIRM_INPUT / side
        view = cv2.resize(view, (CONFIRM_INPUT, CONFIRM_INPUT),
                          interpolation=cv2.INTER_AREA if scale < 1 else cv2.INTER_LINEAR)
        pixels = view.astype(np.float32) / 127.5 - 1.0
        self.net.setInput(np.repeat(pixels[None, :, :, None], 3, axis=3))
        fine_scores, coarse_scores, fine_boxes, coarse_boxes = self.net.forward(self.outputs)
        scores = np.concatenate([fine_scores[0, :, 0], coarse_scores[0, :, 0]])
        boxes = np.concatenate([fine_boxes[0, :, :4], coarse_boxes[0, :, :4]])
        threshold = math.log(CONFIRM_SCORE / (1 - CONFIRM_SCORE))
        for index in np.argsort(-scores):
            if scores[index] < threshold:
                return None
            dx, dy, w, h = (float(v) for v in boxes[index])
            ax, ay = self.anchors[index]
            box = (left + (ax + dx - w / 2) / scale, top + (ay + dy - h / 2) / scale, w / scale, h / scale)
            if w > 0 and h > 0 and accept(box):
                return 1 / (1 + math.exp(-float(scores[index]))), tuple(int(round(v)) for v in box)
        return None


# Turned faces. The frontal cascades miss a face turned three-quarters or
# more away from the camera (a streamer looking at a second screen), so
# where a whole-frame search finds no frontal face, the side-view cascade
# TURNED_MODEL looks too, once on the frame and once on its mirror image (it
# knows faces turned one way only). Its finds count only when the cascade is
# sure of them (the weight of its last stage at least TURNED_WEIGHT) and
# many of its windows agree (TURNED_SUPPORT windows at the finer scale step
# of the confirming search), or when they follow a turned face seen in the
# last TURNED_MEMORY samples. The side-view cascade fires on fractals and on
# the hair and ears of a frontal face more readily than the frontal ones,
# and its search costs as much again: it never runs where a frontal face is
# seen, and over the whole frame only while no turned face is followed.
TURNED_MODEL = "haarcascade_profileface.xml"
# A side-view find's support is counted over the find grown by
# CONFIRM_MARGIN of its width on every side, for heads between
# CONFIRM_SMALLEST and CONFIRM_LARGEST of its width; a turned face is
# followed over its head grown by FOLLOW_MARGIN of its width, for heads
# between FOLLOW_SMALLEST and FOLLOW_LARGEST of its width. Finds that count
# have an agreement of 1, the others 0: CONFIRM_OVERLAP lies between.
CONFIRM_MARGIN = 0.3
CONFIRM_SMALLEST = 0.6
CONFIRM_LARGEST = 1.6
CONFIRM_OVERLAP = 0.3
FOLLOW_MARGIN = 1.5
FOLLOW_SMALLEST = 0.7
FOLLOW_LARGEST = 1.5
TURNED_WEIGHT = 1.0
TURNED_SUPPORT = 7
# The side-view cascade boxes the whole head, hair and ear included: the
# face, as the frontal cascades box it, is TURNED_FACE_SIZE of its width,
# TURNED_FACE_DOWN of its width below its top and TURNED_FACE_FORWARD of its
# width in from its left side (in the orientation the cascade looked at).
TURNED_FACE_SIZE = 0.76
TURNED_FACE_DOWN = 0.15
TURNED_FACE_FORWARD = 0.21
# A turned face is followed with a finer scale step than the whole-frame
# search takes: the side-view cascade's finds of a small face hold on few
# windows, which a coarse step over a cut-out region can miss altogether.
TURNED_FOLLOW_STEP = 1.05
# A turned face is looked for around where it was last seen for this many
# samples after: the side-view cascade loses a small face for a sample or
# two now and then, and the whole-frame search comes only every other one.
TURNED_MEMORY = 3
# The whole frame is searched for a turned face in every TURNED_SEARCH_EVERY-th
# sample only (a multiple of FULL_SEARCH_EVERY): where no face is seen at all
# (gameplay without a camera, a face too small to find) the side-view search
# would otherwise cost as much as the whole frontal one again.
TURNED_SEARCH_EVERY = 4


def turned_face_box(box, mirrored, frame_width):
    """The face inside a side-view find (x, y, w, h); `mirrored`: the find is
    in the mirror image of a frame `frame_width` wide, and the face box is
    answered in the frame's own pixels."""
    x, y, w, _h = box
    side = w * TURNED_FACE_SIZE
    left = x + w * TURNED_FACE_FORWARD
    if mirrored:
        left = frame_width - left - side
    return (int(round(left)), int(round(y + w * TURNED_FACE_DOWN)), int(round(side)), int(round(side)))


def turned_find_counts(weight, support, follows):
    """Whether a side-view find is a face: a sure find many windows agree
    with, or one that the track follows."""
    return follows or (weight >= TURNED_WEIGHT and support >= TURNED_SUPPORT)


def merge_turned(finds):
    """Side-view finds that are one face, made one: the mean of their boxes
    (the cascade boxes a face turned one way tighter in the frame than in
    its mirror image, and the mean lies nearest the face), with the best
    score and agreement among them."""
    groups = []
    for find in finds:
        for group in groups:
            if same_face(find.box, group[0].box):
                group.append(find)
                break
        else:
            groups.append([find])
    merged = []
    for group in groups:
        box = tuple(int(round(sum(f.box[i] for f in group) / len(group))) for i in range(4))
        merged.append(Find(box, max(f.score for f in group), max(f.agreement for f in group)))
    return merged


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


class Find(NamedTuple):
    """A box the face model found: (x, y, w, h) in pixels, its score, and
    how well the confirming cascade agrees with it (see agreement)."""
    box: tuple
    score: float
    agreement: float


# Two finds are taken for one face when they overlap this much, or when the
# smaller lies this much inside the larger (a head-and-shoulders box around
# a face, or the eyes and nose of a large face).
SAME_FACE_OVERLAP = 0.2
SAME_FACE_INSIDE = 0.7
# The confirming cascade agrees with a find whose box its own face overlaps
# this much; below that it merely saw a face near it.
AGREES = 0.5
# A find the track follows overlaps a face of the sample before this much.
FOLLOWS = 0.5


def inside_share(small, large):
    """The share of box `small` that lies inside box `large`."""
    width = min(small[0] + small[2], large[0] + large[2]) - max(small[0], large[0])
    height = min(small[1] + small[3], large[1] + large[3]) - max(small[1], large[1])
    if width <= 0 or height <= 0:
        return 0.0
    return width * height / (small[2] * small[3])


def same_face(a, b):
    small, large = (a, b) if a[2] * a[3] <= b[2] * b[3] else (b, a)
    return overlap(a, b) >= SAME_FACE_OVERLAP or inside_share(small, large) >= SAME_FACE_INSIDE


def pick_finds(finds, track):
    """The finds that are faces: those the confirming cascade confirms, and
    of finds that are one face only one. That one is the find the track
    follows (`track`: the boxes of the faces picked in the sample before),
    else the one the confirming cascade agrees with, else the smallest: a
    larger find around a face is the head and shoulders or the camera's
    frame, never a tighter face."""
    def rank(find):
        follows = any(overlap(find.box, box) >= FOLLOWS for box in track)
        return (not follows, find.agreement < AGREES, find.box[2] * find.box[3])

    picked = []
    for find in sorted((f for f in finds if f.agreement >= CONFIRM_OVERLAP), key=rank):
        if not any(same_face(find.box, kept.box) for kept in picked):
            picked.append(find)
    return picked


class CascadeDetector:
    colour = False  # the cascades look at grey frames

    def __init__(self, cv2, path):
        import numpy as np
        self.cv2 = cv2
        self.finder = load_cascade(cv2, path)
        self.confirmer = FaceModel(cv2, np, os.path.join(os.path.dirname(path), CONFIRM_MODEL))
        self.turned_finder = load_cascade(cv2, os.path.join(os.path.dirname(path), TURNED_MODEL))
        # The frontal faces last seen, in the search copy's pixels, and how
        # many samples ago; the sample count of the search copy's size.
        self.track, self.track_age, self.track_shape, self.sample = [], 0, None, 0
        # The turned faces picked last, and how many samples ago.
        self.turned_seen, self.turned_age = [], 0

    def forget(self):
        """Drops what the samples before taught: the next frame is a picture of its own."""
        self.track, self.track_age, self.turned_seen, self.turned_age = [], 0, [], 0
        self.sample = 0

    def confirm(self, gray, box):
        """The face the confirming detector sees in a find, as a Find, or None."""
        x, y, w, h = box

        def inside(face):
            cx, cy = face[0] + face[2] / 2, face[1] + face[3] / 2
            return (x <= cx <= x + w and y <= cy <= y + h
                    and CONFIRMED_SMALLEST * w <= face[2] <= CONFIRMED_LARGEST * w)
        seen = self.confirmer.best_face(gray, x + w / 2, y + h / 2, w * CONFIRM_VIEW, inside)
        return Find(seen[1], seen[0], 1.0) if seen else None

    def follow(self, gray, box):
        """The face around a face of the sample before, as a Find, or None."""
        x, y, w, h = box
        def near(face):
            return FOLLOWED_SMALLEST * w <= face[2] <= FOLLOWED_LARGEST * w
        seen = self.confirmer.best_face(gray, x + w / 2, y + h / 2, w * FOLLOW_VIEW, near)
        return Find(seen[1], seen[0], 1.0) if seen else None

    def tilted_finds(self, gray):
        """The cascade's finds in copies of the frame turned by each of TILTS,
        as upright boxes of the same size around the same centres."""
        cv2 = self.cv2
        height, width = gray.shape[:2]
        found = []
        for angle in TILTS:
            turn = cv2.getRotationMatrix2D((width / 2, height / 2), angle, 1.0)
            cos, sin = abs(turn[0, 0]), abs(turn[0, 1])
            canvas = (int(width * cos + height * sin), int(width * sin + height * cos))
            turn[0, 2] += canvas[0] / 2 - width / 2
            turn[1, 2] += canvas[1] / 2 - height / 2
            turned = cv2.warpAffine(gray, turn, canvas, flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
            back = cv2.invertAffineTransform(turn)
            for (fx, fy, fw, fh), weight in self.search(turned, SMALLEST_FACE):
                cx, cy = fx + fw / 2, fy + fh / 2
                ux = back[0, 0] * cx + back[0, 1] * cy + back[0, 2]
                uy = back[1, 0] * cx + back[1, 1] * cy + back[1, 2]
                found.append(((int(round(ux - fw / 2)), int(round(uy - fh / 2)), fw, fh), weight))
        return found

    def search(self, gray, smallest, largest=None, finder=None, step=1.1):
        rects, _levels, weights = (finder or self.finder).detectMultiScale3(
            gray, scaleFactor=step, minNeighbors=FIND_NEIGHBOURS, minSize=(smallest, smallest),
            maxSize=(largest, largest) if largest else (0, 0), outputRejectLevels=True)
        return [((int(x), int(y), int(w), int(h)), float(weight))
                for (x, y, w, h), weight in zip(list(rects), list(weights))]

    def region(self, gray, box, margin_share):
        x, y, w, h = box
        height, width = gray.shape[:2]
        margin = int(w * margin_share)
        return max(0, x - margin), max(0, y - margin), min(width, x + w + margin), min(height, y + h + margin)

    def turned_support(self, gray, box):
        """How many windows of the side-view cascade, at the confirming
        search's finer scale step, box about the same head as a find."""
        left, top, right, bottom = self.region(gray, box, CONFIRM_MARGIN)
        smallest, largest = int(box[2] * CONFIRM_SMALLEST), int(box[2] * CONFIRM_LARGEST)
        windows = self.turned_finder.detectMultiScale(gray[top:bottom, left:right], scaleFactor=1.05,
                                                      minNeighbors=0, minSize=(smallest, smallest),
                                                      maxSize=(largest, largest))
        return sum(1 for wx, wy, ww, wh in windows if overlap((wx + left, wy + top, ww, wh), box) >= AGREES)

    def turned_faces(self, gray, around=None):
        """Side-view finds in the frame and its mirror image, as Finds of the
        face inside each (agreement 1 for those that count, 0 otherwise).
        `around`: a turned face of the sample before, to search only near."""
        cv2 = self.cv2
        width = gray.shape[1]
        finds = []
        for mirrored in (False, True):
            image = cv2.flip(gray, 1) if mirrored else gray
            if around is None:
                found = self.search(image, SMALLEST_FACE, finder=self.turned_finder)
            else:
                x, y, w, h = around
                if mirrored:
                    x = width - x - w
                # The head box around the face followed, and the range of
                # head sizes it may have now.
                head_w = w / TURNED_FACE_SIZE
                head = (int(x - head_w * TURNED_FACE_FORWARD), int(y - head_w * TURNED_FACE_DOWN),
                        int(head_w), int(head_w))
                left, top, right, bottom = self.region(image, head, FOLLOW_MARGIN)
                smallest = max(SMALLEST_FACE, int(head_w * FOLLOW_SMALLEST))
                found = [((fx + left, fy + top, fw, fh), weight) for (fx, fy, fw, fh), weight in
                         self.search(image[top:bottom, left:right], smallest,
                                     max(smallest, int(head_w * FOLLOW_LARGEST)), finder=self.turned_finder,
                                     step=TURNED_FOLLOW_STEP)]
            for head, weight in found:
                face = turned_face_box(head, mirrored, width)
                follows = any(overlap(face, box) >= FOLLOWS for box in self.turned_seen)
                # The support costs a search of its own: only asked when it decides.
                sure = not follows and weight >= TURNED_WEIGHT
                counts = turned_find_counts(weight, self.turned_support(image, head) if sure else 0, follows)
                finds.append(Find(face, weight, 1.0 if counts else 0.0))
        return finds

    def faces(self, gray):
        """The faces of one sample (a grey frame), in sample order."""
        cv2 = self.cv2
        height, width = gray.shape[:2]
        factor = 1.0
        if height > DETECT_HEIGHT:
            factor = height / DETECT_HEIGHT
            gray = cv2.resize(gray, (max(1, round(width / factor)), DETECT_HEIGHT), interpolation=cv2.INTER_AREA)
        if gray.shape != self.track_shape:
            self.forget()
            self.track_shape = gray.shape
        # No equalisation: the cascades even out each window's contrast
        # themselves, and one curve for the whole frame, set by the
        # background (noise, a test pattern), flattens a small face inset in it.
        followed = [find for find in (self.follow(gray, box) for box in self.track) if find]
        finds = list(followed)
        if self.sample % FULL_SEARCH_EVERY == 0:
            found = self.search(gray, SMALLEST_FACE)
            tilted_turn = self.sample % TILTED_SEARCH_EVERY == 0 and not self.track
            tried = []
            for box, _weight in found:
                if not any(same_face(box, find.box) for find in finds) and \
                        not any(same_face(box, other) for other in tried):
                    tried.append(box)
                    confirmed = self.confirm(gray, box)
                    if confirmed:
                        finds.append(confirmed)
            if tilted_turn and not finds:
                for box, _weight in self.tilted_finds(gray):
                    if not any(same_face(box, find.box) for find in finds) and \
                            not any(same_face(box, other) for other in tried):
                        tried.append(box)
                        confirmed = self.confirm(gray, box)
                        if confirmed:
                            finds.append(confirmed)
        self.sample += 1
        picked = pick_finds(finds, [find.box for find in followed])
        if picked:
            self.track, self.track_age = [find.box for find in picked], 0
        else:
            self.track_age += 1
            if self.track_age > TRACK_MEMORY:
                self.track = []
        turned = []
        if not picked:
            following = bool(self.turned_seen) and self.turned_age < TURNED_MEMORY
            # The whole-frame side-view search is what costs the time: it runs
            # only while no turned face is being followed.
            turned_whole = (self.sample - 1) % TURNED_SEARCH_EVERY == 0
            candidates = self.turned_faces(gray) if turned_whole and not following else []
            if following:
                candidates += [find for box in self.turned_seen for find in self.turned_faces(gray, box)]
            turned = pick_finds(merge_turned([find for find in candidates if find.agreement >= CONFIRM_OVERLAP]),
                                self.turned_seen)
        if turned:
            self.turned_seen, self.turned_age = [find.box for find in turned], 0
        else:
            self.turned_age += 1
        return [(x * factor, y * factor, w * factor, h * factor, find.score)
                for find in picked + turned for x, y, w, h in [find.box]]


class YuNetDetector:
    colour = True

    def __init__(self, cv2, path):
        self.cv2 = cv2
        if not hasattr(cv2, "FaceDetectorYN"):
            raise Failure("this OpenCV has no FaceDetectorYN for the .onnx face model")
        self.detector = cv2.FaceDetectorYN.create(path, "", (320, 320), 0.6, 0.3, 5000)

    def forget(self):
        pass  # each frame is searched on its own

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


def reduced_reading(cv2, height):
    """How to read grey frames of this height: the JPEG decoder can hand out
    a half, quarter or eighth size copy for much less work than the whole
    picture, and the faces are looked for at DETECT_HEIGHT anyway. Face
    boxes are fractions of the frame, so the size read does not show in the
    record."""
    for factor, flag in ((8, cv2.IMREAD_REDUCED_GRAYSCALE_8), (4, cv2.IMREAD_REDUCED_GRAYSCALE_4),
                         (2, cv2.IMREAD_REDUCED_GRAYSCALE_2)):
        if height / factor >= DETECT_HEIGHT:
            return flag
    return cv2.IMREAD_GRAYSCALE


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
    reading = cv2.IMREAD_COLOR if detector.colour else cv2.IMREAD_GRAYSCALE
    for index, path in enumerate(frame_files(args.frames)):
        image = cv2.imread(path, reading)
        if image is None:
            raise Failure(f"cannot read the frame {path}")
        if index == 0 and not detector.colour:
            reading = reduced_reading(cv2, image.shape[0])
        height, width = image.shape[:2]
        faces = [face_record(*face, width, height) for face in detector.faces(image)]

        small_height = max(1, round(height * MOTION_WIDTH / width))
        grey = image if image.ndim == 2 else cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
        small = cv2.resize(grey, (MOTION_WIDTH, small_height), interpolation=cv2.INTER_AREA)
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
    if missing:
        return 1
    print(json.dumps(check_answer(modules["cv2"], args.model)))
    return 0


def check_answer(cv2, model):
    """The check's positive answer: OpenCV's version and the model files a run loads."""
    models = [model]
    if model.lower().endswith(".xml"):
        folder = os.path.dirname(model)
        models += [os.path.join(folder, name) for name in (CONFIRM_MODEL, TURNED_MODEL)]
    return {"ready": True, "opencv": cv2.__version__, "models": models}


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
