"""A labelled set for the vision sidecar's face finding.

Every case is a short run of sampled frames made with ffmpeg the way the
vision run samples a video (2 per second, 640 wide, JPEG quality 4): a
lavfi background (fractal, test pattern, cellular patterns, noise) with or
without the face photograph shipped by python3-skimage laid over it, scaled,
moved, inset in a corner with or without a border. The photograph's face box
is fixed once (FACE_IN_PHOTO) and the case places the photograph, so the
true face box of every sample is known by construction.

    make_case(case, folder)  -> writes folder/00001.jpg ... (cached)
    true_faces(case, index)  -> the true face boxes of sample `index`
    score(cases_and_records) -> the figures (recall, false faces, ...)

The figures:
- recall: of the true faces at least MIN_FACE_WIDTH of the frame wide and
  wholly inside it, the share that a reported face matches (IoU >= 0.5);
- false faces per 100 faceless samples;
- false faces per 100 samples that show a face, and how many of those
  samples hold a false face wider than the true face.
"""

import json
import math
import os
import subprocess

PHOTO_FOLDER = "/usr/lib/python3/dist-packages/skimage/data"
FACE_PHOTO = os.path.join(PHOTO_FOLDER, "astronaut.png")
PHOTO_SIDE = 512
# The face in the photograph, [x, y, w, h] in its pixels: eyebrows to chin,
# cheek to cheek.
FACE_IN_PHOTO = (176.0, 65.0, 97.0, 97.0)

# What the sidecar sees: frames 640 wide, taken 2 per second.
SAMPLE_WIDTH = 640
SAMPLE_RATE = 2
JPEG_QUALITY = 4

# Faces narrower than this share of the frame width are not counted for
# recall (a match on one is not a false face either).
MIN_FACE_WIDTH = 0.05
MATCH_IOU = 0.5

BACKGROUNDS = {
    "mandelbrot": "mandelbrot=size={w}x{h}:rate={r}",
    "testsrc2": "testsrc2=size={w}x{h}:rate={r}",
    "cellauto": "cellauto=size={w}x{h}:rate={r}:rule=110:random_fill_ratio=0.5",
    "noise": "color=c=gray:size={w}x{h}:rate={r},noise=alls=60:allf=t+u",
    "sierpinski": "sierpinski=size={w}x{h}:rate={r}",
    "smptehdbars": "smptehdbars=size={w}x{h}:rate={r}",
}


def _case(name, background, samples, size=(960, 540), rate=SAMPLE_RATE, photo=None, side=0,
          x=(0.0, 0.0), y=(0.0, 0.0), border=0, flip=False, face=True, look="", sample_width=SAMPLE_WIDTH):
    """x and y: the photograph's top-left corner in source pixels as
    (value at t = 0, change per second)."""
    return {"name": name, "background": background, "samples": samples, "size": size, "rate": rate,
            "photo": photo or (FACE_PHOTO if face else None), "side": side, "x": x, "y": y,
            "border": border, "flip": flip, "face": face and photo is None, "look": look,
            "sample_width": sample_width}


def _corner_cases(background, width=960, height=540):
    cases = []
    for corner in ("top_left", "top_right", "bottom_left", "bottom_right"):
        for border in (0, 6):
            # Two inset sizes: the facecam fixture's (5/9 of the height) and a larger one.
            side = height * 5 // 9 if border == 0 else height * 2 // 3
            margin = width // 64
            outer = side + 2 * border
            left = margin if "left" in corner else width - outer - margin
            top = margin if "top" in corner else height - outer - margin
            cases.append(_case(f"{background}-inset-{corner}-{'border' if border else 'plain'}", background, 4,
                               side=side, x=(left, 0.0), y=(top, 0.0), border=border))
    return cases


def _moving_cases(background, width=960, height=540):
    return [
        # The photograph as tall as the frame, gliding right.
        _case(f"{background}-glide-full", background, 8, side=height, x=(-height * 0.25, width * 0.1),
              y=(0.0, 0.0)),
        # Larger than the frame: the face fills a fifth of the height and more.
        _case(f"{background}-glide-large", background, 8, side=height * 8 // 5, x=(-height * 0.3, width * 0.09),
              y=(-height * 0.05, -height * 0.02)),
        # Mid size, moving down and left, mirrored.
        _case(f"{background}-drift-mid", background, 8, side=height * 4 // 5, x=(width * 0.5, -width * 0.05),
              y=(-height * 0.1, height * 0.04), flip=True),
    ]


def _faceless_cases():
    cases = []
    for background in ("mandelbrot", "testsrc2", "cellauto", "noise", "sierpinski", "smptehdbars"):
        # Sampled from a clip at a common frame rate, so that patterns that
        # change per frame (zoom, generations) change between samples too.
        rate = 5 if background == "mandelbrot" else 30
        cases.append(_case(f"{background}-faceless", background, 24, rate=rate, face=False))
    cases.append(_case("testsrc2-faceless-60fps-1080p", "testsrc2", 24, size=(1920, 1080), rate=60, face=False))
    cases.append(_case("mandelbrot-faceless-720p", "mandelbrot", 24, size=(1280, 720), rate=2, face=False))
    # Frames at the source's full size, as a caller other than the vision run might pass them.
    for background, size, rate in (("testsrc2", (1920, 1080), 60), ("mandelbrot", (1280, 720), 5),
                                   ("cellauto", (1280, 720), 30), ("sierpinski", (1920, 1080), 30)):
        cases.append(_case(f"{background}-faceless-full-{size[0]}", background, 12, size=size, rate=rate,
                           face=False, sample_width=size[0]))
    # Photographs without a person where a camera would sit.
    for name in ("chelsea.png", "coffee.png", "rocket.jpg", "motorcycle_left.png"):
        stem = name.split(".")[0]
        cases.append(_case(f"testsrc2-faceless-inset-{stem}", "testsrc2", 8, photo=os.path.join(PHOTO_FOLDER, name),
                           side=300, x=(960 - 300 - 15, 0.0), y=(540 - 300 - 15, 0.0), face=False))
        cases.append(_case(f"mandelbrot-faceless-photo-{stem}", "mandelbrot", 8,
                           photo=os.path.join(PHOTO_FOLDER, name), side=540, x=(-100, 60.0), y=(0.0, 0.0),
                           face=False))
    return cases


def all_cases():
    cases = []
    for background in ("mandelbrot", "testsrc2", "cellauto", "noise"):
        cases += _corner_cases(background)
        cases += _moving_cases(background)
    # A webcam-sized face over the two other backgrounds and a 720p source.
    cases += _corner_cases("sierpinski")[::3]
    cases += _corner_cases("smptehdbars")[::3]
    cases.append(_case("mandelbrot-glide-full-720p", "mandelbrot", 8, size=(1280, 720), side=720,
                       x=(-200.0, 120.0), y=(0.0, 0.0)))
    cases.append(_case("mandelbrot-glide-full-1280-full-size", "mandelbrot", 8, size=(1280, 720), side=720,
                       x=(-200.0, 120.0), y=(0.0, 0.0), sample_width=1280))
    # Dimmer and greyer faces.
    cases.append(_case("testsrc2-inset-dim", "testsrc2", 4, side=300, x=(645.0, 0.0), y=(225.0, 0.0),
                       look="eq=brightness=-0.12:contrast=0.8"))
    cases.append(_case("cellauto-inset-grey", "cellauto", 4, side=300, x=(15.0, 0.0), y=(225.0, 0.0),
                       look="hue=s=0"))
    cases += _faceless_cases()
    return cases


def small_cases():
    """A few cases for a quick check: the face gliding across a fractal,
    full height and larger than the frame; webcam-sized insets over noise
    and a cellular pattern; faceless fractal and 60 fps test-pattern clips,
    and a cat where a camera would sit."""
    wanted = {"mandelbrot-glide-full", "mandelbrot-glide-large", "noise-inset-top_left-plain",
              "cellauto-inset-bottom_left-plain", "mandelbrot-faceless", "testsrc2-faceless-60fps-1080p",
              "testsrc2-faceless-inset-chelsea"}
    return [case for case in all_cases() if case["name"] in wanted]


def _position(case, t):
    return case["x"][0] + case["x"][1] * t, case["y"][0] + case["y"][1] * t


def _sample_height(case):
    width, height = case["size"]
    return int(round(height * case["sample_width"] / width / 2.0)) * 2


def true_faces(case, index):
    """The true faces of sample `index` as [x, y, w, h] in sample pixels."""
    if not case["face"]:
        return []
    t = index / SAMPLE_RATE
    left, top = _position(case, t)
    factor = case["side"] / PHOTO_SIDE
    fx, fy, fw, fh = FACE_IN_PHOTO
    if case["flip"]:
        fx = PHOTO_SIDE - fx - fw
    scale = case["sample_width"] / case["size"][0]
    border = case["border"]
    return [[(math.floor(left) + border + fx * factor) * scale, (math.floor(top) + border + fy * factor) * scale,
             fw * factor * scale, fh * factor * scale]]


def _filter(case):
    width, height = case["size"]
    scale = f"fps={SAMPLE_RATE},scale={case['sample_width']}:-2"
    if not case["photo"]:
        return ["-vf", scale]
    side, border = case["side"], case["border"]
    photo = f"[1:v]scale={side}:{side}"
    if case["flip"]:
        photo += ",hflip"
    if case["look"]:
        photo += "," + case["look"]
    if border:
        photo += f",pad={side + 2 * border}:{side + 2 * border}:{border}:{border}:color=white"
    (x0, vx), (y0, vy) = case["x"], case["y"]
    place = f"overlay=x='floor({x0}+{vx}*t)':y='floor({y0}+{vy}*t)':shortest=1"
    return ["-filter_complex", f"{photo}[f];[0:v][f]{place},{scale}"]


def make_case(case, folder):
    """Writes the case's sampled frames into `folder` (kept when complete)."""
    done = os.path.join(folder, "done")
    if os.path.exists(done):
        return
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    width, height = case["size"]
    source = BACKGROUNDS[case["background"]].format(w=width, h=height, r=case["rate"])
    args = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source]
    if case["photo"]:
        args += ["-loop", "1", "-framerate", str(case["rate"]), "-i", case["photo"]]
    args += _filter(case) + ["-frames:v", str(case["samples"]), "-q:v", str(JPEG_QUALITY),
                             os.path.join(folder, "%05d.jpg")]
    subprocess.run(args, check=True, timeout=600)
    made = sorted(n for n in os.listdir(folder) if n.endswith(".jpg"))
    if len(made) != case["samples"]:
        raise RuntimeError(f"{case['name']}: {len(made)} frames made, {case['samples']} wanted")
    with open(done, "w") as out:
        json.dump({"case": case["name"]}, out)


def iou(a, b):
    ax2, ay2, bx2, by2 = a[0] + a[2], a[1] + a[3], b[0] + b[2], b[1] + b[3]
    w = min(ax2, bx2) - max(a[0], b[0])
    h = min(ay2, by2) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    return inter / (a[2] * a[3] + b[2] * b[3] - inter)


def _clip_to(box, width, height):
    left, top = max(box[0], 0.0), max(box[1], 0.0)
    right, bottom = min(box[0] + box[2], width), min(box[1] + box[3], height)
    return [left, top, max(right - left, 0.0), max(bottom - top, 0.0)]


def judge_sample(case, index, reported):
    """reported: the sample's faces as [x, y, w, h] in sample pixels.
    Answers (counted true faces, of them found, false faces, a false face
    wider than the true face)."""
    width, height = case["sample_width"], _sample_height(case)
    truths = true_faces(case, index)
    counted = found = 0
    for truth in truths:
        inside = truth[0] >= 0 and truth[1] >= 0 and truth[0] + truth[2] <= width and truth[1] + truth[3] <= height
        if inside and truth[2] >= MIN_FACE_WIDTH * width:
            counted += 1
            found += any(iou(truth, face) >= MATCH_IOU for face in reported)
    false = [face for face in reported
             if not any(iou(_clip_to(truth, width, height), face) >= MATCH_IOU for truth in truths)]
    wider = bool(truths) and any(face[2] > max(t[2] for t in truths) for face in false)
    return counted, found, len(false), wider


def score(results):
    """results: (case, list of per-sample reported boxes) pairs."""
    figures = {"true_faces": 0, "found": 0, "faceless_samples": 0, "faceless_false": 0, "face_samples": 0,
               "face_false": 0, "wider_false_samples": 0, "misses": [], "false_at": []}
    for case, samples in results:
        for index, reported in enumerate(samples):
            counted, found, false, wider = judge_sample(case, index, reported)
            figures["true_faces"] += counted
            figures["found"] += found
            if counted > found:
                figures["misses"].append(f"{case['name']}#{index}")
            if false:
                figures["false_at"].append(f"{case['name']}#{index}")
            if case["face"]:
                figures["face_samples"] += 1
                figures["face_false"] += false
                figures["wider_false_samples"] += wider
            else:
                figures["faceless_samples"] += 1
                figures["faceless_false"] += false
    return figures


def report(figures):
    recall = 100.0 * figures["found"] / max(1, figures["true_faces"])
    lines = [
        f"recall: {recall:.1f}% ({figures['found']} of {figures['true_faces']} true faces, IoU >= {MATCH_IOU})",
        f"false faces per 100 faceless samples: "
        f"{100.0 * figures['faceless_false'] / max(1, figures['faceless_samples']):.2f} "
        f"({figures['faceless_false']} in {figures['faceless_samples']})",
        f"false faces per 100 face samples: {100.0 * figures['face_false'] / max(1, figures['face_samples']):.2f} "
        f"({figures['face_false']} in {figures['face_samples']})",
        f"samples with a false face wider than the true face: {figures['wider_false_samples']}",
    ]
    return "\n".join(lines)
