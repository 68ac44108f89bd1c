"""A labelled set for the vision sidecar's face finding.

Every case is a recipe for a short run of sampled frames, made with ffmpeg at
test or bench time the way the vision run samples a video (2 per second,
JPEG quality 4, at the source's own size unless the case says otherwise):
a lavfi background (fractal, game of life, test patterns, cellular
automaton) with or without a photograph laid over it as a camera would sit
in a stream, the face scaled to a given height in source pixels, still or
moving. The labels are the face boxes of the photographs (PHOTOS, measured
once in the photographs' own pixels); since each case places its
photograph, the true face box of every sample follows from the recipe and
no clip or frame is stored.

    make_case(case, folder)  -> writes folder/00001.jpg ... (cached)
    true_faces(case, index)  -> the true face boxes of sample `index`
    score(results)           -> the figures (recall by face height, ...)
"""

import json
import math
import os
import subprocess

SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"
MATPLOTLIB_DATA = "/usr/share/matplotlib/mpl-data/sample_data"

# The photographs with a face (python3-skimage, python-matplotlib-data) and
# their labels: the face box [x, y, w, h] in the photograph's pixels, brows
# (or hairline) to chin and cheek to cheek, the way the frontal cascades
# box a face.
PHOTOS = {
    "astronaut": {"path": os.path.join(SKIMAGE_DATA, "astronaut.png"), "size": (512, 512),
                  "face": (176.0, 65.0, 97.0, 97.0)},
    # Turned three-quarters to the right, looking along his camera.
    "cameraman": {"path": os.path.join(SKIMAGE_DATA, "camera.png"), "size": (512, 512),
                  "face": (160.0, 95.0, 100.0, 100.0)},
    "hopper": {"path": os.path.join(MATPLOTLIB_DATA, "grace_hopper.jpg"), "size": (512, 600),
               "face": (153.0, 104.0, 226.0, 226.0)},
}
# Photographs without a person, where a camera would sit.
FACELESS_PHOTOS = [os.path.join(SKIMAGE_DATA, name)
                   for name in ("chelsea.png", "coffee.png", "rocket.jpg", "motorcycle_left.png")]

SAMPLE_RATE = 2
JPEG_QUALITY = 4
SAMPLES = 12

# Recall is reported for faces of these heights in source pixels and up;
# the targets are the share found at each.
RECALL_BANDS = ((48, None), (56, 0.97), (80, 0.995))
MATCH_IOU = 0.5
# A reported box wider than this many times the true face is a wrong frame
# around it, whatever else it overlaps.
WIDER_BOUND = 1.4

BACKGROUNDS = {
    "mandelbrot": "mandelbrot=size={w}x{h}:rate={r}",
    "life": "life=size={w}x{h}:rate={r}:ratio=0.3:mold=10:life_color=#c0ff60:death_color=#204080",
    "testsrc2": "testsrc2=size={w}x{h}:rate={r}",
    "mptestsrc": "mptestsrc=rate={r},scale={w}:{h}:flags=neighbor",
    "cellauto": "cellauto=size={w}x{h}:rate={r}:rule=110:random_fill_ratio=0.5",
}
# Sizes of the face in source pixels (its label's height), 1080p unless said.
FACE_HEIGHTS = (48, 56, 64, 72, 80, 100, 140, 220)
# Where the face's centre sits, as fractions of the frame: a corner camera,
# the middle, and an edge.
PLACES = ((0.12, 0.82), (0.5, 0.5), (0.88, 0.2), (0.85, 0.78))


def _case(name, background, size=(1920, 1080), rate=SAMPLE_RATE, photo=None, face_height=0,
          centre=(0.5, 0.5), speed=(0.0, 0.0), samples=SAMPLES, sample_width=None, look=""):
    """centre: the face centre at t = 0 as fractions of the frame; speed: its
    change per second in source pixels."""
    return {"name": name, "background": background, "size": size, "rate": rate, "photo": photo,
            "face_height": face_height, "centre": centre, "speed": speed, "samples": samples,
            "sample_width": sample_width or size[0], "look": look}


def face_cases():
    cases = []
    backgrounds = list(BACKGROUNDS)
    turn = 0
    for photo in PHOTOS:
        for height in FACE_HEIGHTS:
            for step in range(2):
                background = backgrounds[turn % len(backgrounds)]
                place = PLACES[turn % len(PLACES)]
                turn += 1
                # Every other case moves: across a third of the frame in six seconds.
                speed = (0.0, 0.0) if step == 0 else (-100.0 if place[0] > 0.5 else 100.0, 12.0)
                kind = "still" if step == 0 else "moving"
                cases.append(_case(f"{photo}-{height}-{kind}-{background}", background, photo=photo,
                                   face_height=height, centre=place, speed=speed))
    # A 720p source, and a face on a dimmer, greyer camera.
    cases.append(_case("astronaut-720p-48-mandelbrot", "mandelbrot", size=(1280, 720), photo="astronaut",
                       face_height=48, centre=(0.8, 0.75)))
    cases.append(_case("hopper-720p-90-testsrc2", "testsrc2", size=(1280, 720), photo="hopper", face_height=90,
                       centre=(0.15, 0.25), speed=(60.0, 0.0)))
    cases.append(_case("hopper-dim-70-life", "life", photo="hopper", face_height=70, centre=(0.85, 0.8),
                       look="eq=brightness=-0.12:contrast=0.8,hue=s=0.3"))
    return cases


def faceless_cases():
    cases = []
    for background in BACKGROUNDS:
        # Sampled from a clip at a common frame rate, so that patterns that
        # change per frame change between samples too.
        rate = 5 if background == "mandelbrot" else 30
        cases.append(_case(f"{background}-faceless", background, rate=rate, samples=24))
        cases.append(_case(f"{background}-faceless-720p", background, size=(1280, 720), rate=rate, samples=12))
    for index, photo in enumerate(FACELESS_PHOTOS):
        stem = os.path.basename(photo).split(".")[0]
        background = list(BACKGROUNDS)[index % len(BACKGROUNDS)]
        cases.append(_case(f"{background}-faceless-photo-{stem}", background, photo=photo, face_height=300,
                           centre=(0.8, 0.72), speed=(0.0, 0.0)))
    return cases


def all_cases():
    return face_cases() + faceless_cases()


def small_cases():
    """A few cases for a quick check: the two frontal faces at small camera
    sizes and a large one, still and moving, the cameraman (turned
    three-quarters away) small and large, moving, and faceless clips of a
    fractal, the game of life and a test pattern, and a cat where a camera
    would sit."""
    wanted = {"astronaut-56-still-testsrc2", "hopper-64-moving-testsrc2", "hopper-72-still-mptestsrc",
              "astronaut-220-moving-mandelbrot", "cameraman-64-moving-life", "cameraman-140-moving-cellauto",
              "mandelbrot-faceless", "life-faceless", "testsrc2-faceless", "mandelbrot-faceless-photo-chelsea"}
    return [case for case in all_cases() if case["name"] in wanted]


def is_face_case(case):
    return case["photo"] in PHOTOS


def _factor(case):
    """How much the photograph is scaled in the source."""
    if is_face_case(case):
        return case["face_height"] / PHOTOS[case["photo"]]["face"][3]
    return case["face_height"] / 512.0


def _photo_size(case):
    size = PHOTOS[case["photo"]]["size"] if is_face_case(case) else (512, 512)
    factor = _factor(case)
    # Even sizes, as the scale filter is asked for them.
    return int(round(size[0] * factor / 2)) * 2, int(round(size[1] * factor / 2)) * 2


def _corner(case):
    """The photograph's top-left corner at t = 0 in source pixels, and its
    speed: chosen so that the face's centre sits at the case's centre."""
    width, height = case["size"]
    photo_w, photo_h = _photo_size(case)
    if is_face_case(case):
        fx, fy, fw, fh = PHOTOS[case["photo"]]["face"]
        size = PHOTOS[case["photo"]]["size"]
        cx, cy = (fx + fw / 2) * photo_w / size[0], (fy + fh / 2) * photo_h / size[1]
    else:
        cx, cy = photo_w / 2, photo_h / 2
    return case["centre"][0] * width - cx, case["centre"][1] * height - cy


def sample_height(case):
    width, height = case["size"]
    return int(round(height * case["sample_width"] / width / 2.0)) * 2


def true_faces(case, index):
    """The true faces of sample `index` as [x, y, w, h] in sample pixels."""
    if not is_face_case(case):
        return []
    t = index / SAMPLE_RATE
    x0, y0 = _corner(case)
    left, top = math.floor(x0 + case["speed"][0] * t), math.floor(y0 + case["speed"][1] * t)
    photo_w, photo_h = _photo_size(case)
    size = PHOTOS[case["photo"]]["size"]
    fx, fy, fw, fh = PHOTOS[case["photo"]]["face"]
    sx, sy = photo_w / size[0], photo_h / size[1]
    scale = case["sample_width"] / case["size"][0]
    return [[(left + fx * sx) * scale, (top + fy * sy) * scale, fw * sx * scale, fh * sy * scale]]


def _filter(case):
    scale = f"fps={SAMPLE_RATE}"
    if case["sample_width"] != case["size"][0]:
        scale += f",scale={case['sample_width']}:-2"
    if not case["photo"]:
        return ["-vf", scale]
    photo_w, photo_h = _photo_size(case)
    photo = f"[1:v]scale={photo_w}:{photo_h},format=rgb24"
    if case["look"]:
        photo += "," + case["look"]
    x0, y0 = _corner(case)
    vx, vy = case["speed"]
    place = f"overlay=x='floor({x0:.3f}+{vx}*t)':y='floor({y0:.3f}+{vy}*t)':shortest=1"
    return ["-filter_complex", f"{photo}[f];[0:v][f]{place},{scale}"]


def make_case(case, folder):
    """Writes the case's sampled frames into `folder` (kept when complete)."""
    done = os.path.join(folder, "done")
    recipe = json.dumps(case, sort_keys=True)
    if os.path.exists(done):
        with open(done, encoding="utf-8") as f:
            if f.read() == recipe:
                return
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    width, height = case["size"]
    source = BACKGROUNDS[case["background"]].format(w=width, h=height, r=case["rate"])
    args = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source]
    if case["photo"]:
        photo = PHOTOS[case["photo"]]["path"] if is_face_case(case) else case["photo"]
        args += ["-loop", "1", "-framerate", str(case["rate"]), "-i", photo]
    args += _filter(case) + ["-frames:v", str(case["samples"]), "-q:v", str(JPEG_QUALITY),
                             os.path.join(folder, "%05d.jpg")]
    subprocess.run(args, check=True, timeout=600)
    made = sorted(n for n in os.listdir(folder) if n.endswith(".jpg"))
    if len(made) != case["samples"]:
        raise RuntimeError(f"{case['name']}: {len(made)} frames made, {case['samples']} wanted")
    with open(done, "w", encoding="utf-8") as out:
        out.write(recipe)


def iou(a, b):
    ax2, ay2, bx2, by2 = a[0] + a[2], a[1] + a[3], b[0] + b[2], b[1] + b[3]
    w = min(ax2, bx2) - max(a[0], b[0])
    h = min(ay2, by2) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    return inter / (a[2] * a[3] + b[2] * b[3] - inter)


def judge_sample(case, index, reported):
    """reported: the sample's faces as [x, y, w, h] in sample pixels.
    Answers (true face height in source pixels or None, found, false faces,
    a reported box wider than WIDER_BOUND times the true face)."""
    truths = true_faces(case, index)
    if not truths:
        return None, False, len(reported), False
    truth = truths[0]
    found = any(iou(truth, face) >= MATCH_IOU for face in reported)
    false = sum(1 for face in reported if iou(truth, face) < MATCH_IOU)
    wider = any(face[2] > WIDER_BOUND * truth[2] for face in reported)
    return case["face_height"], found, false, wider


def score(results):
    """results: (case, list of per-sample reported boxes) pairs."""
    figures = {"bands": {low: [0, 0] for low, _ in RECALL_BANDS}, "faceless_samples": 0, "faceless_false": 0,
               "face_samples": 0, "face_false": 0, "wider_samples": 0, "worst_clip": None, "misses": [],
               "false_at": []}
    for case, samples in results:
        found_in_clip = 0
        for index, reported in enumerate(samples):
            height, found, false, wider = judge_sample(case, index, reported)
            if height is None:
                figures["faceless_samples"] += 1
                figures["faceless_false"] += false
            else:
                figures["face_samples"] += 1
                figures["face_false"] += false
                figures["wider_samples"] += wider
                found_in_clip += found
                for low, _ in RECALL_BANDS:
                    if height >= low:
                        figures["bands"][low][0] += 1
                        figures["bands"][low][1] += found
                if not found:
                    figures["misses"].append(f"{case['name']}#{index}")
            if false:
                figures["false_at"].append(f"{case['name']}#{index}")
        if is_face_case(case):
            worst = figures["worst_clip"]
            if worst is None or found_in_clip / len(samples) < worst[1] / worst[2]:
                figures["worst_clip"] = (case["name"], found_in_clip, len(samples))
    return figures


def checks(figures):
    """Each figure beside its bound: (text, met) pairs."""
    lines = []
    for low, bound in RECALL_BANDS:
        total, found = figures["bands"][low]
        share = found / max(1, total)
        text = f"real face found, faces >= {low} px tall: {100 * share:.1f}% ({found} of {total})"
        if bound is None:
            lines.append((text + "   (no bound)", True))
        else:
            lines.append((text + f"   bound >= {100 * bound:g}%", share >= bound))
    faceless = 100.0 * figures["faceless_false"] / max(1, figures["faceless_samples"])
    lines.append((f"false faces per 100 faceless samples: {faceless:.2f} ({figures['faceless_false']} in "
                  f"{figures['faceless_samples']})   bound 0", figures["faceless_false"] == 0))
    lines.append((f"samples holding a box wider than {WIDER_BOUND}x the true face: {figures['wider_samples']} of "
                  f"{figures['face_samples']}   bound 0", figures["wider_samples"] == 0))
    lines.append((f"false faces per 100 samples with a face: "
                  f"{100.0 * figures['face_false'] / max(1, figures['face_samples']):.2f}   (no bound)", True))
    worst = figures["worst_clip"]
    if worst:
        lines.append((f"fewest samples with the face found in one clip: {worst[1]} of {worst[2]} ({worst[0]})"
                      f"   (no bound)", True))
    return lines
