"""The real page in the real window: the document loads under its policy and
its inline click handlers run (they are allowed one by one by hash)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check  # noqa: E402


def scenario(app):
    app.wait_for("return document.readyState === 'complete'")
    app.run("""
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', function (e) {
            window.__violations.push(e.violatedDirective + ' ' + (e.sample || ''));
        });""")
    check(app.run("return typeof window.startRun === 'function' && typeof window.go === 'function';"),
          "the page script did not load")
    # Open the system check sheet and close it through its inline handler.
    app.run("document.getElementById('sys-sheet').classList.remove('hidden');"
            "document.querySelector('#sys-sheet .row.end button').click();")
    check(app.run("return document.getElementById('sys-sheet').classList.contains('hidden');"),
          "the inline click handler did not run")
    # A handler calling a page function with an argument.
    app.run("document.querySelector('#auth-skip').click();")
    app.wait_for("return !document.querySelector('[data-pane=\"2\"]').classList.contains('hidden');",
                 what="pane 2 after 'Skip for now'")
    check(app.run("return window.__violations;") == [], f"policy violations: {app.run('return window.__violations;')}")
    app.screenshot("page.png")


harness.main(scenario)
