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
    # From the hard set: heads tilted both ways in bordered webcams over a
    # game and a pattern, and upscaled game art and a drawing without a face.
    wanted |= {"astronaut-64-tilt-15-top-left-game-arena", "astronaut-72-tilt-15-bottom-right-life",
               "hopper-96-tilt+15-bottom-right-mandelbrot-mirrored", "game-arena-upscaled", "drawing-horse"}
    return [case for case in all_cases() + hard_cases() if case["name"] in wanted]


def is_face_case(case):
    if case.get("composed"):
        return bool(case["face"])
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
    if case.get("composed"):
        return [list(case["face"])] if case["face"] else []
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
    if case.get("composed"):
        _make_composed(case, folder)
        with open(done, "w", encoding="utf-8") as out:
            out.write(recipe)
        return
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


def checks(figures, faceless_bound=0):
    """Each figure beside its bound (`faceless_bound`: false faces allowed per
    100 faceless samples): (text, met) pairs."""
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
                  f"{figures['faceless_samples']})   bound {faceless_bound:g}", faceless <= faceless_bound))
    lines.append((f"samples holding a box wider than {WIDER_BOUND}x the true face: {figures['wider_samples']} of "
                  f"{figures['face_samples']}   bound 0", figures["wider_samples"] == 0))
    lines.append((f"false faces per 100 samples with a face: "
                  f"{100.0 * figures['face_false'] / max(1, figures['face_samples']):.2f}   (no bound)", True))
    worst = figures["worst_clip"]
    if worst:
        lines.append((f"fewest samples with the face found in one clip: {worst[1]} of {worst[2]} ({worst[0]})"
                      f"   (no bound)", True))
    return lines


# ---------------------------------------------------------------------------
# The hard set: what a stream really looks like, composed frame by frame.
#
# A webcam picture (a 4:3 cut of a photograph around the face, the head
# upright or tilted, mirrored, dimmed) with a solid border, sitting in one of
# the four corners over moving gameplay: a lavfi pattern, or game art drawn
# at 640 x 360 and scaled up to 1080p the way a game running at a low
# resolution is captured. Faceless clips of the same game art, of drawings
# and of an animal in the webcam. Each frame is composed with numpy, written
# as PNG and turned into the sample JPEG by ffmpeg at the vision run's
# quality, so the labels are exact: the face box, and the webcam's picture
# and border in source pixels.

HARD_SIZE = (1920, 1080)
# The webcam picture is this wide for a face of width 1 (head and shoulders),
# at most the photograph's width; the face sits across its middle, its
# centre at 42% of the picture's height.
WEBCAM_PER_FACE = 3.9
WEBCAM_BORDER = 4
WEBCAM_MARGIN = 24
CORNERS = ("top-left", "top-right", "bottom-left", "bottom-right")
BORDER_COLOURS = ((250, 250, 250), (40, 200, 250), (180, 60, 200), (20, 20, 20))
HARD_FACE_HEIGHTS = (48, 56, 64, 72, 80, 96, 128, 160, 200)
TILTS = (0, 15, -15)
# Game art: drawn at this size, scaled to HARD_SIZE.
GAME_ART_SIZE = (640, 360)
GAME_ART_KINDS = ("platformer", "topdown", "arena")
# Faceless pictures of the hard set: drawings and an animal (python3-skimage).
DRAWINGS = [os.path.join(SKIMAGE_DATA, name) for name in ("horse.png", "text.png", "page.png")]
ANIMAL = os.path.join(SKIMAGE_DATA, "chelsea.png")
ANIMAL_SIZE = (451, 300)


def _hard_case(name, background, photo=None, face_height=0, tilt=0, corner="bottom-right", mirrored=False,
               dim=False, webcam=True, border=0, drawing=None):
    case = {"name": name, "composed": True, "background": background, "size": HARD_SIZE, "rate": SAMPLE_RATE,
            "photo": photo, "face_height": face_height, "tilt": tilt, "corner": corner, "mirrored": mirrored,
            "dim": dim, "samples": SAMPLES, "sample_width": HARD_SIZE[0], "webcam": None, "face": None,
            "border": BORDER_COLOURS[border % len(BORDER_COLOURS)], "drawing": drawing}
    if photo and webcam:
        case["webcam"], face = _webcam_layout(case)
        case["face"] = face if photo in PHOTOS else None
    return case


def _photo_face(photo):
    if photo in PHOTOS:
        return PHOTOS[photo]["face"], PHOTOS[photo]["size"]
    # The animal in a webcam: cut around its middle as if a face of a fifth
    # of its width were there.
    width, height = ANIMAL_SIZE
    side = width / 5.0
    return (width / 2 - side / 2, height * 0.4 - side / 2, side, side), (width, height)


def _webcam_cut(case):
    """The cut of the photograph (x, y, w, h, in its pixels) the webcam shows."""
    (fx, fy, fw, fh), (pw, ph) = _photo_face(case["photo"])
    cw = min(pw, fw * WEBCAM_PER_FACE)
    ch = cw * 3 / 4
    if ch > ph:
        ch, cw = ph, ph * 4 / 3
    x0 = min(max(fx + fw / 2 - cw / 2, 0), pw - cw)
    y0 = min(max(fy + fh / 2 - 0.42 * ch, 0), ph - ch)
    return x0, y0, cw, ch


def _webcam_layout(case):
    """The webcam's picture [x, y, w, h] and the face box in source pixels."""
    (fx, fy, fw, fh), _size = _photo_face(case["photo"])
    x0, y0, cw, ch = _webcam_cut(case)
    scale = case["face_height"] / fh if case["face_height"] else 1.0
    ww, wh = int(round(cw * scale)), int(round(ch * scale))
    width, height = case["size"]
    edge = WEBCAM_MARGIN + WEBCAM_BORDER
    left = edge if "left" in case["corner"] else width - edge - ww
    top = edge if "top" in case["corner"] else height - edge - wh
    face_x = (fx - x0) * scale
    if case["mirrored"]:
        face_x = ww - face_x - fw * scale
    face = [left + face_x, top + (fy - y0) * scale, fw * scale, fh * scale]
    return [left, top, ww, wh], face


def _webcam_picture(case):
    import cv2
    import numpy as np
    image = cv2.imread(PHOTOS[case["photo"]]["path"] if case["photo"] in PHOTOS else case["photo"])
    (fx, fy, fw, fh), _size = _photo_face(case["photo"])
    if case["tilt"]:
        # The head tilts about the face's centre; the picture around it is
        # mirrored in at the corners rather than left black.
        turn = cv2.getRotationMatrix2D((fx + fw / 2, fy + fh / 2), case["tilt"], 1.0)
        image = cv2.warpAffine(image, turn, (image.shape[1], image.shape[0]), flags=cv2.INTER_LINEAR,
                               borderMode=cv2.BORDER_REFLECT101)
    x0, y0, cw, ch = _webcam_cut(case)
    cut = image[int(round(y0)):int(round(y0 + ch)), int(round(x0)):int(round(x0 + cw))]
    left, top, ww, wh = case["webcam"]
    picture = cv2.resize(cut, (ww, wh), interpolation=cv2.INTER_AREA)
    if case["mirrored"]:
        picture = cv2.flip(picture, 1)
    if case["dim"]:
        grey = cv2.cvtColor(cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY), cv2.COLOR_GRAY2BGR)
        picture = np.clip(0.55 * (0.4 * picture + 0.6 * grey) + 10, 0, 255).astype(np.uint8)
    return picture


def _game_art(kind, index, seed):
    """One frame of game art at GAME_ART_SIZE (BGR): the scene scrolls, the
    sprites move."""
    import cv2
    import numpy as np
    width, height = GAME_ART_SIZE
    rng = np.random.default_rng(seed)
    shift = index * 9
    art = np.zeros((height, width, 3), np.uint8)
    if kind == "topdown":
        art[:] = (60, 140, 70)
        noise = rng.integers(-18, 18, (height // 8 + 1, width // 8 + 40, 1))
        tiles = np.repeat(np.repeat(noise, 8, axis=0), 8, axis=1)
        art = np.clip(art.astype(np.int32) + tiles[:height, shift % 320:shift % 320 + width], 0, 255).astype(np.uint8)
        for _ in range(14):
            x, y = int(rng.integers(0, width * 2)) - shift, int(rng.integers(0, height))
            cv2.circle(art, (x % (width + 40) - 20, y), int(rng.integers(10, 24)), (30, 90, 40), -1)
            cv2.circle(art, (x % (width + 40) - 24, y - 4), int(rng.integers(5, 9)), (60, 160, 80), -1)
        for _ in range(4):
            x, y = int(rng.integers(40, width - 40)), int(rng.integers(40, height - 40))
            cv2.rectangle(art, (x - 14, y - 10), (x + 14, y + 14), (60, 80, 160), -1)
            cv2.circle(art, (x, y - 16), 10, (140, 180, 230), -1)
            cv2.circle(art, (x - 4, y - 18), 2, (0, 0, 0), -1)
            cv2.circle(art, (x + 4, y - 18), 2, (0, 0, 0), -1)
    elif kind == "arena":
        art[:] = (40, 30, 30)
        for y in range(0, height, 24):
            cv2.line(art, (0, y), (width, y), (70, 60, 60), 1)
        for x in range(-(shift % 24), width, 24):
            cv2.line(art, (x, 0), (x, height), (70, 60, 60), 1)
        for n in range(7):
            angle = index * 0.3 + n
            x, y = int(width / 2 + 220 * np.cos(angle)), int(height / 2 + 120 * np.sin(angle * 1.3))
            colour = tuple(int(c) for c in rng.integers(80, 255, 3))
            cv2.ellipse(art, (x, y), (18, 14), 0, 0, 360, colour, -1)
            cv2.circle(art, (x - 6, y - 3), 4, (255, 255, 255), -1)
            cv2.circle(art, (x + 6, y - 3), 4, (255, 255, 255), -1)
            cv2.circle(art, (x - 6, y - 2), 2, (0, 0, 0), -1)
            cv2.circle(art, (x + 6, y - 2), 2, (0, 0, 0), -1)
        cv2.rectangle(art, (8, 8), (200, 20), (40, 40, 200), -1)
        cv2.putText(art, f"WAVE {3 + index // 4}  SCORE {1200 + 35 * index:06d}", (220, 20),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.45, (255, 255, 255), 1, cv2.LINE_AA)
    else:
        for y in range(height):
            art[y] = (230 - y * 0.25, 190 - y * 0.2, 120)
        for n in range(6):
            x = (int(rng.integers(0, width * 2)) - shift // 2) % (width + 120) - 60
            cv2.ellipse(art, (x, 40 + 20 * n % 90), (40, 14), 0, 0, 360, (250, 250, 250), -1)
        ground = height - 48
        art[ground:] = (40, 90, 150)
        for x in range(-(shift % 32), width, 32):
            cv2.rectangle(art, (x, ground), (x + 31, ground + 15), (30, 70, 130), 1)
            cv2.rectangle(art, (x + 16, ground + 16), (x + 47, ground + 31), (30, 70, 130), 1)
        for n in range(5):
            x = (140 * n - shift) % (width + 100) - 50
            y = ground - 60 - 30 * (n % 3)
            cv2.rectangle(art, (x, y), (x + 64, y + 12), (50, 120, 200), -1)
            cv2.circle(art, (x + 32, y - 14), 6, (0, 215, 255), -1)
        px = 160 + 4 * index
        cv2.rectangle(art, (px, ground - 30), (px + 16, ground), (200, 60, 40), -1)
        cv2.circle(art, (px + 8, ground - 38), 9, (150, 190, 240), -1)
        cv2.circle(art, (px + 5, ground - 40), 1, (0, 0, 0), -1)
        cv2.circle(art, (px + 11, ground - 40), 1, (0, 0, 0), -1)
        for n in range(3):
            x = (260 + 170 * n - 2 * shift) % width
            cv2.ellipse(art, (x, ground - 10), (14, 10), 0, 180, 360, (30, 60, 140), -1)
            cv2.circle(art, (x - 5, ground - 13), 3, (255, 255, 255), -1)
            cv2.circle(art, (x + 5, ground - 13), 3, (255, 255, 255), -1)
        cv2.putText(art, f"x{3 - index // 6}  {index * 50:05d}", (12, 22), cv2.FONT_HERSHEY_SIMPLEX, 0.55,
                    (255, 255, 255), 1, cv2.LINE_AA)
    return art


def _drawing(path, index):
    """A drawing on paper: the picture (grey, dark lines) over a white sheet,
    drifting slowly, at GAME_ART_SIZE."""
    import cv2
    import numpy as np
    width, height = GAME_ART_SIZE
    sheet = np.full((height, width, 3), 245, np.uint8)
    picture = cv2.imread(path)
    scale = min(width * 0.8 / picture.shape[1], height * 0.8 / picture.shape[0])
    picture = cv2.resize(picture, None, fx=scale, fy=scale, interpolation=cv2.INTER_AREA)
    x, y = (width - picture.shape[1]) // 2 + index * 3, (height - picture.shape[0]) // 2
    sheet[y:y + picture.shape[0], x:x + picture.shape[1]] = picture
    rng = np.random.default_rng(len(path))
    for _ in range(12):
        points = rng.integers(0, (width, height), (4, 2)).astype(np.int32)
        cv2.polylines(sheet, [points], False, (60, 60, 60), 1, cv2.LINE_AA)
    return sheet


def _lavfi_frames(case):
    import numpy as np
    width, height = case["size"]
    source = BACKGROUNDS[case["background"]].format(w=width, h=height, r=case["rate"])
    raw = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", source, "-frames:v",
                          str(case["samples"]), "-pix_fmt", "bgr24", "-f", "rawvideo", "-"],
                         check=True, capture_output=True, timeout=600).stdout
    frames = np.frombuffer(raw, np.uint8).reshape(-1, height, width, 3)
    return [frame.copy() for frame in frames]


def _backgrounds(case):
    import cv2
    width, height = case["size"]
    kind = case["background"]
    if kind in BACKGROUNDS:
        return _lavfi_frames(case)
    if kind == "drawing":
        art = [_drawing(case["drawing"], index) for index in range(case["samples"])]
    else:
        art = [_game_art(kind.split(":")[1], index, seed=len(case["name"])) for index in range(case["samples"])]
    # Scaled as a capture of a game running at 640 x 360 would be: bicubic.
    return [cv2.resize(frame, (width, height), interpolation=cv2.INTER_CUBIC) for frame in art]


def _make_composed(case, folder):
    import cv2
    picture = _webcam_picture(case) if case["webcam"] else None
    for index, frame in enumerate(_backgrounds(case)):
        if picture is not None:
            left, top, ww, wh = case["webcam"]
            b = WEBCAM_BORDER
            frame[top - b:top + wh + b, left - b:left + ww + b] = case["border"]
            frame[top:top + wh, left:left + ww] = picture
        cv2.imwrite(os.path.join(folder, f"{index + 1:05d}.png"), frame)
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", os.path.join(folder, "%05d.png"), "-q:v",
                    str(JPEG_QUALITY), os.path.join(folder, "%05d.jpg")], check=True, timeout=600)
    for name in os.listdir(folder):
        if name.endswith(".png"):
            os.unlink(os.path.join(folder, name))


def hard_face_cases():
    cases = []
    backgrounds = ["game:platformer", "mandelbrot", "game:arena", "testsrc2", "game:topdown", "life"]
    turn = 0
    for photo in ("astronaut", "hopper"):
        for height in HARD_FACE_HEIGHTS:
            for tilt in TILTS:
                background = backgrounds[turn % len(backgrounds)]
                corner = CORNERS[turn % len(CORNERS)]
                mirrored, dim = turn % 3 == 1, turn % 5 == 2
                look = ("-mirrored" if mirrored else "") + ("-dim" if dim else "")
                cases.append(_hard_case(f"{photo}-{height}-tilt{tilt:+d}-{corner}-{background.replace(':', '-')}"
                                        f"{look}", background, photo=photo, face_height=height, tilt=tilt,
                                        corner=corner, mirrored=mirrored, dim=dim, border=turn))
                turn += 1
    return cases


def hard_faceless_cases():
    cases = []
    for n, kind in enumerate(GAME_ART_KINDS):
        cases.append(_hard_case(f"game-{kind}-upscaled", f"game:{kind}", webcam=False))
        # The same game again with another seed, and with an animal in the webcam.
        cases.append(_hard_case(f"game-{kind}-upscaled-b", f"game:{kind}", webcam=False))
        cases.append(_hard_case(f"game-{kind}-upscaled-cat-webcam", f"game:{kind}", photo=ANIMAL, face_height=0,
                                corner=CORNERS[n], border=n))
    for path in DRAWINGS:
        stem = os.path.basename(path).split(".")[0]
        cases.append(_hard_case(f"drawing-{stem}", "drawing", webcam=False, drawing=path))
    return cases


def hard_cases():
    return hard_face_cases() + hard_faceless_cases()


def webcam_box(case):
    """The webcam's picture [x, y, w, h] in source pixels, or None."""
    return case.get("webcam")
