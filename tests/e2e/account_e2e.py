"""The account and the messages in the real window, against the loopback
sign-in service and portal (quillmoor-fake-peers, test-only CA, the portal
address in the settings): sign up with the e-mailed code, sign out, a wrong
password refused, sign in with the password, write to the maker and see the
maker's reply after a sync, as text. No password or session reaches a file."""
import json
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402

EMAIL = "quill.fan@example.com"
PASSWORD = "correct horse 42"
MESSAGE = "The captions drift on long clips.\nSecond line."
REPLY = "Thanks! Fixed in the next build.\n<b>not markup</b> & <i>all</i>"

SIGNED_IN = "return ACCT.signed_in === true && document.getElementById('acct-chip').textContent === arguments[0];"
SIGNED_OUT = "return ACCT.signed_in === false && document.getElementById('acct-chip').textContent === 'Sign in';"
# Signed in, or a form error to report at once instead of waiting out the bound.
SIGNED_IN_OR_ERROR = ("return (ACCT.signed_in === true && document.getElementById('acct-chip').textContent === arguments[0])"
                      " || (!AUTH.busy && document.getElementById('auth-err').textContent !== '');")
SHOWN = "var e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null;"
AUTH_STATE = """
var $ = (css) => document.querySelector(css);
var shown = (css) => !!$(css) && $(css).offsetParent !== null;
return {mode: AUTH.mode, busy: AUTH.busy, title: $('#auth-title').textContent,
        note: shown('#auth-note') ? $('#auth-note').textContent : '',
        reason: shown('#auth-reason') ? $('#auth-reason').textContent : '',
        err: $('#auth-err').textContent, go: $('#auth-go').textContent,
        email: $('#auth-email').value, code: $('#auth-code').value,
        offers: [...document.querySelectorAll('#auth-offers button')].map(b => b.textContent),
        tab: shown('#auth-tabs') ? $('#auth-tabs button.on').textContent : '',
        inSheet: !!$('#auth-host-sheet #auth')};
"""


def config_dir(home):
    return os.path.join(home, "config", "com.quillmoor.app")


def portal_lines(peers, path):
    return [r for r in peers.requests()["portal"] if r["method"] == "POST" and r["target"] == path]


def files_holding(root, secret):
    """Regular files under `root` holding `secret` (FIFOs and sockets are skipped: opening one blocks)."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                if not stat.S_ISREG(os.lstat(path).st_mode):
                    continue
                with open(path, "rb") as f:
                    if secret.encode() in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


def sign_up(app, peers):
    app.click("#acct-chip")
    app.wait_for(SHOWN, args=["#sheet #auth-host-sheet #auth"], what="the sign-in form in the account sheet")
    state = app.run(AUTH_STATE)
    check(state["mode"] == "signup" and state["go"] == "Create account", f"first form {state!r}")
    app.type("#auth-email", EMAIL)
    app.type("#auth-pass", PASSWORD)
    app.click("#auth-go")

    app.wait_for("return !AUTH.busy && (AUTH.mode === 'code' || document.getElementById('auth-err').textContent !== '');",
                 what="the code step")
    state = app.run(AUTH_STATE)
    check(state["title"] == "Check your email" and state["note"] == f"Code sent to {EMAIL}." and state["err"] == "",
          f"code step {state!r}")
    app.screenshot("1-code-step.png")

    # A wrong code is refused by the service and the step stays.
    code = peers.code(EMAIL)
    wrong = "123456" if code != "123456" else "654321"
    app.type("#auth-code", wrong)
    app.wait_for("return !AUTH.busy && document.getElementById('auth-err').textContent !== '';",
                 what="the wrong code's error")
    state = app.run(AUTH_STATE)
    check(state["mode"] == "code" and state["code"] == "", f"after a wrong code {state!r}")
    print("wrong code:", state["err"])

    # Six digits submit themselves.
    app.type("#auth-code", code)
    app.wait_for(SIGNED_IN_OR_ERROR, args=[EMAIL], what="signed in after the code")
    check(app.text("#auth-err") == "", f"the code was refused: {app.text('#auth-err')!r}")
    app.wait_for(SHOWN, args=["#acct-main"], what="the signed-in account sheet")
    check(app.text("#acct-email") == EMAIL, f"sheet e-mail {app.text('#acct-email')!r}")
    check(app.run(SHOWN, "#signout-btn"), "no sign-out button")
    app.screenshot("2-signed-up.png")


def check_secrets(app, peers):
    """Passwords, service sessions and JWTs stay in memory; the portal
    credential is kept only in a file of its own that the user alone reads."""
    service = peers.requests()["service"]
    cookies = {value.split("=", 1)[1] for r in service for name, value in r["headers"] if name.lower() == "cookie"}
    jwts = {json.loads(r["body"])["jwt"] for r in portal_lines(peers, "/api/session")}
    check(cookies and jwts, "the sign-up opened no session or handed the portal no JWT")
    for secret in {PASSWORD} | cookies | jwts:
        held = files_holding(app.home, secret)
        check(not held, f"a secret is in {held}")

    token = "portal-credential-1"
    held = files_holding(config_dir(app.home), token)
    check(len(held) == 1 and not held[0].endswith(".json"), f"the portal credential is in {held}")
    mode = stat.S_IMODE(os.stat(held[0]).st_mode)
    check(mode == 0o600, f"{held[0]} has mode {oct(mode)}")


def sign_out_and_in(app, peers):
    app.click("#signout-btn")
    app.wait_for(SIGNED_OUT, what="signed out")
    app.wait_for(SHOWN, args=["#sheet #auth-host-sheet #auth"], what="the sign-in form after signing out")
    state = app.run(AUTH_STATE)
    check(state["go"] == "Sign in" and state["tab"] == "Sign in" and state["email"] == EMAIL and state["reason"] != "",
          f"after sign-out {state!r}")
    check(len(portal_lines(peers, "/api/logout")) == 1, "the portal was not told of the sign-out")
    print("signed-out reason:", state["reason"])
    app.screenshot("3-signed-out.png")

    # The service refuses a wrong password; the form offers the other roads.
    app.type("#auth-pass", "not the password")
    app.click("#auth-go")
    app.wait_for("return !AUTH.busy && document.getElementById('auth-err').textContent !== '';",
                 what="the wrong password's error")
    state = app.run(AUTH_STATE)
    check(state["mode"] == "signin" and not app.run("return ACCT.signed_in;"), f"after a wrong password {state!r}")
    print("wrong password:", state["err"], state["offers"])

    app.clear("#auth-pass")
    app.type("#auth-pass", PASSWORD)
    app.click("#auth-go")
    app.wait_for(SIGNED_IN_OR_ERROR, args=[EMAIL], what="signed in with the password")
    check(app.text("#auth-err") == "", f"the password was refused: {app.text('#auth-err')!r}")
    app.wait_for(SHOWN, args=["#acct-main"], what="the signed-in account sheet")
    check(len(portal_lines(peers, "/api/session")) == 2, "the password sign-in did not reach the portal")
    app.screenshot("4-signed-in.png")
    app.click("#sheet .acct-foot button:last-child")
    app.wait_for("return document.getElementById('sheet').classList.contains('hidden');", what="the sheet to close")


THREAD = """
return [...document.querySelectorAll('#thread li')].map(li => ({
  who: li.className, text: li.querySelector('p').textContent, time: li.querySelector('.time').textContent,
  markup: li.querySelector('p').children.length}));
"""


def messages(app, peers):
    app.click("#msg-btn")
    app.wait_for(SHOWN, args=["#msg-sheet .msg-card"], what="the messages sheet")
    app.click('#msg-tabs button[data-t="chat"]')
    app.wait_for(SHOWN, args=["#msg-body"], what="the chat tab")
    check(not app.run(SHOWN, "#msg-email"), "the reply address shows while signed in")
    app.type("#msg-body", MESSAGE.replace("\n", "\ue007"))  # a line break is the Enter key
    app.click("#msg-send")
    app.wait_for("return !msgSending && document.getElementById('msg-body').value === '' &&"
                 " document.querySelectorAll('#thread li.me').length === 1;", what="the sent message in the thread")
    check(app.text("#msg-err") == "", f"send error {app.text('#msg-err')!r}")
    thread = app.run(THREAD)
    check([(m["who"], m["text"]) for m in thread] == [("me", MESSAGE)], f"thread after sending {thread!r}")
    sent = portal_lines(peers, "/api/messages")
    check(len(sent) == 1, f"messages at the portal {sent!r}")
    body = json.loads(sent[0]["body"])
    check(body["body"] == MESSAGE and body["email"] == "" and body["token"] == "portal-credential-1"
          and body["install_id"] != "", f"message request {body!r}")

    # The maker answers; reopening the sheet syncs and shows it as text.
    peers.reply(REPLY)
    app.click("#msg-sheet .msg-foot button.ghost")
    app.wait_for("return document.getElementById('msg-sheet').classList.contains('hidden');",
                 what="the messages sheet to close")
    app.click("#msg-btn")
    app.wait_for("return document.querySelectorAll('#thread li.dev').length === 1;", what="the maker's reply")
    app.wait_for(SHOWN, args=["#thread li.dev"], what="the reply on the chat tab")
    thread = app.run(THREAD)
    check([(m["who"], m["text"], m["markup"]) for m in thread] == [("me", MESSAGE, 0), ("dev", REPLY, 0)],
          f"thread after the reply {thread!r}")
    check(thread[1]["time"].startswith("Developer · "), f"reply time {thread[1]['time']!r}")
    app.screenshot("5-reply.png")


def scenario(app, peers):
    app.wait_for("return !document.getElementById('main').classList.contains('hidden') &&"
                 " typeof ACCT === 'object' && ACCT.sign_in_ready === true;",
                 what="the main screen with sign-in set up")
    app.wait_for(SIGNED_OUT, what="the header's sign-in chip")
    sign_up(app, peers)
    check_secrets(app, peers)
    sign_out_and_in(app, peers)
    messages(app, peers)


def run():
    with harness.FakePeers(harness.build_dir()) as peers:
        def prepare(home):
            os.makedirs(config_dir(home), exist_ok=True)
            with open(os.path.join(config_dir(home), "settings.json"), "w") as f:
                json.dump({"version": 1, "onboarded": True, "portal_url": peers.portal}, f)
        harness.main(lambda app: scenario(app, peers), env=peers.app_env(), binary="quillmoor-app-test",
                     prepare=prepare)


run()
