"""Commands in the real window: boot, argument failures and the settings
commands through the page's bridge."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, rejection  # noqa: E402


def scenario(app):
    boot = app.run_async("var done = arguments[0];"
                         "window.__SHELL__.invoke('boot', {}).then("
                         "function (v) { done({keys: Object.keys(v), value: v}); },"
                         "function (e) { done({error: e}); });")
    check("error" not in boot, f"boot failed: {boot!r}")
    check(boot["keys"] == ["settings", "account", "ready", "issues", "setup", "version", "geometry", "inbox"],
          f"boot keys {boot['keys']!r}")
    value = boot["value"]
    check(value["version"] == "0.2.0", f"version {value['version']!r}")
    geometry = dict(value["geometry"])
    check(isinstance(geometry.pop("caption_style", None), dict), f"caption style in {value['geometry']!r}")
    check(geometry == {"out_w": 1080, "out_h": 1920, "cam_fraction": 0.4}, f"geometry {value['geometry']!r}")
    check(value["issues"] == [], "issues not empty")
    check(value["setup"]["root"] == os.path.join(app.home, "data", "quillmoor"), f"root {value['setup']['root']!r}")

    for name in ("Boot", " boot", "boot_"):
        check(rejection(app, name) == f"Command {name} not found", f"{name!r} was found")
    # The caption commands work in the data folder; with it in place a call
    # without its key answers the dispatcher's own words.
    os.makedirs(value["setup"]["root"], exist_ok=True)
    check(rejection(app, "revert_captions") ==
          "invalid args `slug` for command `revert_captions`: command revert_captions missing required key slug",
          "revert_captions without slug")
    check(rejection(app, "save_settings", {"settings": None}) ==
          "invalid args `settings` for command `save_settings`: invalid type: null, expected struct Settings",
          "save_settings with null")

    check(app.invoke("skip_guide", {"name": "obs"}) is None, "skip_guide answered a value")
    app.invoke("skip_guide", {"name": "obs"})
    settings = app.invoke("boot")["settings"]
    check(settings["skipped_guides"] == ["obs"], f"skipped {settings['skipped_guides']!r}")

    # The page cannot move the portal: the stored address stays.
    stored_portal = settings["portal_url"]
    settings["replay_folder"] = "/clips"
    settings["portal_url"] = "https://elsewhere.example"
    check(app.invoke("save_settings", {"settings": settings}) is None, "save_settings answered a value")
    saved = app.invoke("boot")["settings"]
    check(saved["replay_folder"] == "/clips" and saved["portal_url"] == stored_portal, f"saved {saved!r}")
    check(os.path.exists(os.path.join(app.home, "config", "com.quillmoor.app", "settings.json")), "no settings.json")


harness.main(scenario)
