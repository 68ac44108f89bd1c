"""The update chip in the real window against the loopback portal: an
offered update shows as "Update to 99.0.0"; when the portal withdraws it
before the click, the install finds nothing to install and the chip leaves
"Updating…" for what is offered then (nothing: it goes)."""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

# A key the updater accepts as a minisign public key ("Ed", an 8-byte id and
# 32 bytes); nothing is ever verified with it here.
TEST_KEY = base64.b64encode(b"Ed" + bytes(range(40))).decode()
CHIP = "#update-chip"


def chip(app):
    return app.run("const c = document.querySelector(arguments[0]);"
                   " return {shown: !c.classList.contains('hidden'), text: c.textContent};", CHIP)


def update_checks(peers):
    return [r for r in peers.requests()["portal"] if r["method"] == "GET" and r["target"].startswith("/api/update/")]


def scenario(app, peers):
    app.wait_for(harness.MAIN_SCREEN, what="the main screen")
    offered = harness.wait_until(lambda: (lambda c: c if c["shown"] else False)(chip(app)), what="the update chip")
    check(offered["text"] == "Update to 99.0.0", f"the chip reads {offered['text']!r}")
    app.screenshot("update-offered.png")

    peers.offer_update(None)
    asked = len(update_checks(peers))
    app.click(CHIP)
    harness.wait_until(lambda: not chip(app)["shown"], 30,
                       f"the chip to leave 'Updating…' (it reads {chip(app)['text']!r})")
    check(len(update_checks(peers)) > asked, "the click did not ask the portal")
    app.screenshot("update-withdrawn.png")


def run():
    with harness.FakePeers(harness.build_dir()) as peers:
        peers.offer_update("99.0.0")

        def prepare(home):
            folder = os.path.join(home, "config", "com.quillmoor.app")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "settings.json"), "w") as f:
                json.dump({"version": 1, "onboarded": True, "portal_url": peers.portal}, f)
        env = dict(peers.app_env(), QUILLMOOR_TEST_UPDATE_KEY=TEST_KEY)
        harness.main(lambda app: scenario(app, peers), env=env, binary="quillmoor-app-test", prepare=prepare)


run()
