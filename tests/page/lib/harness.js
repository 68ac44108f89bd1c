// Page test harness: the real ui/ files and the shell's own injected bridge
// script in headless Chromium, with a scripted backend in place of
// window.webkit.messageHandlers.shell, and the page's timers under a fake
// clock.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.join(__dirname, '..', '..', '..');
const UI_DIR = path.join(ROOT, 'ui');
const BRIDGE = fs.readFileSync(path.join(ROOT, 'platform', 'linux', 'gtk', 'bridge.js'), 'utf8');
// The caption style's numbers, which the backend sends with the geometry.
const CAPTION_STYLE = JSON.parse(fs.readFileSync(path.join(UI_DIR, 'caption_style.json'), 'utf8'));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.PAGE_SHOTS || path.join(os.tmpdir(), 'quillmoor-page-shots');

// The caption font names the shell serves as "/caption-fonts/<name>": the
// face the shipped fontconfig mapping gives each in bold.
const CAPTION_FONTS = ['Arial Black', 'Impact', 'Segoe UI Black', 'Bahnschrift', 'Nirmala UI'];
const FONT_MAP = path.join(ROOT, 'resources', 'fonts', 'fonts.conf');
function captionFontFile(name) {
  if (!CAPTION_FONTS.includes(name)) return null;
  return execFileSync('fc-match', ['-f', '%{file}', name + ':bold'], {
    env: Object.assign({}, process.env, { FONTCONFIG_FILE: FONT_MAP }),
  }).toString();
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };

// Serves ui/ the way the shell does: its files and those of ui/js/, each
// under its own path, with explicit types.
function serveUi() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/$/, '/index.html');
    if (name.startsWith('/caption-fonts/')) {
      const font = captionFontFile(decodeURIComponent(name.slice('/caption-fonts/'.length)));
      res.writeHead(font ? 200 : 404, font ? { 'Content-Type': 'font/' + path.extname(font).slice(1), 'Cache-Control': 'no-store' } : {});
      res.end(font ? fs.readFileSync(font) : undefined);
      return;
    }
    const file = path.join(UI_DIR, name);
    const type = TYPES[path.extname(file)];
    if (name === '/favicon.ico') {
      res.writeHead(204);
      res.end();
      return;
    }
    if (!type || !/^\/(js\/)?[\w.-]+$/.test(name) || name.includes('..') || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, url: 'http://127.0.0.1:' + server.address().port + '/' }));
  });
}

// What a fresh installation's settings record looks like.
function defaultSettings() {
  return {
    replay_folder: '',
    sample_clip: '',
    onboarded: false,
    skipped_guides: [],
    version: 1,
    scenes: {
      no_cam: false,
      chat: { look: 'auto', sample_clip: '' },
      facecam: { look: 'split_fill', split_fraction: 0.4, cam_box: null, game_box: null, frame_ref: null, sample_clip: '' },
      game: { solo_box: null, solo_ref: null, sample_clip: '' },
    },
    preset: 'split_fill',
    variants: 1,
    split_fraction: 0.4,
    body_mode: 'whole',
    auto_start: false,
    include_subfolders: false,
    portal_url: '',
    cam_box: null,
    game_box: null,
    solo_box: null,
    frame_ref: null,
    solo_ref: null,
    captions: { font: 'Arial Black', size: 96, color: 'FFFFFF', highlight: 'FFD400', outline: '000000', uppercase: true, position: 'auto', words: 4 },
  };
}

function bootPayload(over) {
  over = over || {};
  const settings = Object.assign(defaultSettings(), over.settings || {});
  return {
    settings,
    account: Object.assign({ rev: 1, signed_in: false, sign_in_ready: true, email: '', legacy: false, signed_out_text: '', pending: '', pending_email: '' }, over.account || {}),
    ready: over.ready === undefined ? true : over.ready,
    issues: over.issues || [],
    setup: Object.assign({ ready: true, installed: true, root: '/data/quillmoor', gpu: 'other', need_bytes: 0, free_bytes: 500e9 }, over.setup || {}),
    version: '0.1.0',
    geometry: Object.assign({ out_w: 1080, out_h: 1920, cam_fraction: 0.4, caption_style: CAPTION_STYLE }, over.geometry || {}),
  };
}

const IDLE_JOB = { running: false, current: '', done: 0, total: 0, failed: 0, last: '', fraction: 0, step: '', eta_secs: null, elapsed_secs: 0, reason: '' };

// Answers for commands a scenario does not name.
function defaultHandlers() {
  return {
    boot: () => bootPayload(),
    job_status: () => IDLE_JOB,
    history: () => [],
    list_clips: () => ({ clips: [], truncated: false }),
    check_update: () => null,
    inbox_check: () => ({}),
    account_get: () => bootPayload().account,
    save_settings: () => null,
    setup_suggest: () => ({ root: '/data/quillmoor', free_bytes: 500e9 }),
    setup_start: () => null,
    setup_pick: () => null,
    pick_folder: () => null,
    pick_clip: () => null,
    skip_guide: () => null,
    stop_run: () => null,
    open_path: () => null,
    out_dir: () => '/data/quillmoor/out',
    setup_progress: () => ({ running: false, done: false, error: null, step: '', bytes_done: 0, bytes_total: 0 }),
    system_check: () => ({ verdict: 'great', headline: 'This PC is ready', detail: '', gpus: [], lines: [] }),
    preview_progress: () => ({ running: false }),
  };
}

class Launch {
  async start() {
    this.ui = await serveUi();
    this.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      // The page draws the caption fonts from the files served above; the
      // browser's own fontconfig is the system's, as the app's web view's is.
      env: Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'FONTCONFIG_FILE')),
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    return this;
  }

  async stop() {
    if (this.browser) await this.browser.close();
    if (this.ui) await new Promise((r) => this.ui.server.close(r));
  }

  // Opens the page with a scripted backend. `handlers` maps a command to a
  // value or to a function (args, call) answering the value; a throw or a
  // rejection becomes the command's failure value (text or object).
  // Options: listen false (the shell offers no events), viewport, time,
  // query (appended to the page's address, as the shell's "?restored=1").
  async open(handlers, opts) {
    opts = opts || {};
    const context = await this.browser.newContext({ viewport: opts.viewport || { width: 940, height: 680 } });
    const page = await context.newPage();
    const t = new Tester(page, Object.assign(defaultHandlers(), handlers || {}), opts);
    await t.install();
    // A test may hold or watch the page's own requests before it loads.
    if (opts.beforeLoad) await opts.beforeLoad(page, t);
    await page.goto(this.ui.url + (opts.query || ''));
    await t.settle();
    return t;
  }
}

class Tester {
  constructor(page, handlers, opts) {
    this.page = page;
    this.handlers = handlers;
    this.opts = opts;
    this.calls = [];
    this.pending = 0;
    this.errors = [];
    this.dialogs = [];
    this.answerDialogs = [];
  }

  async install() {
    const page = this.page;
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') this.errors.push(m.text());
    });
    page.on('dialog', (d) => {
      this.dialogs.push({ type: d.type(), message: d.message() });
      const yes = this.answerDialogs.length ? this.answerDialogs.shift() : true;
      (yes ? d.accept() : d.dismiss()).catch(() => {});
    });
    // The fake clock stands still: only advance() moves the page's time.
    const start = (this.opts.time || new Date('2026-05-04T10:00:00Z')).getTime();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
    await page.exposeBinding('__qmBackend', (_src, message) => this.answer(message));
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sample || ''));
      });
      window.webkit = { messageHandlers: { shell: { postMessage: (m) => window.__qmBackend(m) } } };
    });
    await page.addInitScript({ content: BRIDGE });
  }

  async answer(message) {
    this.pending++;
    try {
      if (message.kind === 'listen') {
        this.calls.push({ listen: message.event });
        // A shell without events: the message itself is refused.
        if (this.opts.listen === false) throw new Error('Events are not offered.');
        return JSON.stringify({ ok: true, value: null });
      }
      if (message.kind === 'video') {
        // Recorded with the videos that already had a source when it came.
        const sourced = await this.page.evaluate(() => Array.from(document.querySelectorAll('video'))
          .filter((v) => v.getAttribute('src')).map((v) => '#' + v.id));
        this.calls.push({ video: true, sourced });
        return JSON.stringify({ ok: true, value: null });
      }
      const name = message.name;
      const args = message.args;
      const call = { name, args };
      this.calls.push(call);
      const h = this.handlers[name];
      if (h === undefined) return JSON.stringify({ ok: false, error: 'unknown command ' + name });
      try {
        const value = typeof h === 'function' ? await h(args, call, this) : h;
        return JSON.stringify({ ok: true, value: value === undefined ? null : value });
      } catch (e) {
        return JSON.stringify({ ok: false, error: e instanceof Error ? e.message : e });
      }
    } finally {
      this.pending--;
    }
  }

  // Waits until the page has no command in flight and its promise chains
  // have run (several empty round trips in a row).
  // Calls that a test holds on purpose end the wait after a bounded number
  // of rounds.
  async settle() {
    let quiet = 0;
    for (let round = 0; quiet < 3 && round < 60; round++) {
      await this.page.evaluate(() => 0);
      quiet = this.pending === 0 ? quiet + 1 : 0;
    }
  }

  // Advances the page's clock and lets the answers arrive.
  async advance(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  named(name) {
    return this.calls.filter((c) => c.name === name);
  }

  forget() {
    this.calls.length = 0;
  }

  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__shellEmit(e, p), [event, payload]);
    await this.settle();
  }

  // A real mouse click without the actionability wait, which relies on
  // animation frames that the paused clock holds back.
  async press(sel) {
    await this.page.click(sel, { force: true });
  }

  async click(sel) {
    await this.press(sel);
    await this.settle();
  }

  text(sel) {
    return this.page.$eval(sel, (n) => n.textContent);
  }

  hidden(sel) {
    return this.page.$eval(sel, (n) => n.classList.contains('hidden'));
  }

  visible(sel) {
    return this.page.isVisible(sel);
  }

  async shot(name) {
    fs.mkdirSync(SHOTS, { recursive: true });
    const file = path.join(SHOTS, name + '.png');
    await this.page.screenshot({ path: file });
    return file;
  }

  async close() {
    await this.page.context().close();
  }
}

module.exports = { Launch, bootPayload, defaultSettings, IDLE_JOB, UI_DIR };
