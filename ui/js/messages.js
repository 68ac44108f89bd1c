// Messages: the inbox, its badge and banner, and the sheet with the news
// and the chat.
//
// Announcements and the chat with the developer. Every portal text goes
// on screen as element text.
'use strict';

let INBOX = { announcements: [], thread: [], unread: 0, news_unread: 0, chat_unread: 0, banner: null, seen_announcement: 0 };
let MSG_TAB = 'news';
let newsSeen = 0;
let inboxBusy = false;

let msgPoll = null;
let msgSending = false;

function msgOpen() {
  return isShown('#msg-sheet');
}

function tag(name, cls, text) {
  return el(name, cls, text);
}

function setBadge(node, count) {
  const n = Number(count) || 0;
  node.textContent = n > 9 ? '9+' : n > 0 ? String(n) : '';
  show(node, n > 0);
}

function setInbox(v, keepOffline) {
  if (!v || typeof v !== 'object') return;
  const offline = INBOX.offline;
  INBOX = v;
  if (keepOffline) INBOX.offline = offline;
}

function paintBadge() {
  setBadge($('#msg-badge'), INBOX.unread);
  const b = INBOX.banner;
  if (b) {
    setText('#notice-title', b.title);
    setText('#notice-body', b.body);
  }
  show('#notice', !!b);
}

async function checkInbox() {
  if (inboxBusy) return;
  inboxBusy = true;
  inboxLast = Date.now();
  try {
    setInbox(await invoke('inbox_check'));
    if (msgOpen()) {
      try {
        await markTab();
      } catch (e) {
        /* the tab is marked on the next check */
      }
      paintMessages();
    }
    paintBadge();
  } catch (e) {
    /* keep what is on screen */
  }
  inboxBusy = false;
}

async function markTab(fields) {
  setInbox(await invoke('inbox_mark', Object.assign({ tab: MSG_TAB }, fields || {})), true);
}

function msgTime(secs) {
  const d = new Date((Number(secs) || 0) * 1000);
  const now = new Date();
  const time = d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  if (d.toDateString() === now.toDateString()) return time;
  return d.toLocaleDateString(undefined, { day: 'numeric', month: 'short' }) + ' · ' + time;
}

function paintMessages() {
  $$('#msg-tabs button').forEach((b) => b.classList.toggle('on', b.dataset.t === MSG_TAB));
  setBadge($('#news-badge'), MSG_TAB === 'news' ? 0 : INBOX.news_unread);
  setBadge($('#chat-badge'), MSG_TAB === 'chat' ? 0 : INBOX.chat_unread);
  show('#msg-news', MSG_TAB === 'news');
  show('#msg-chat', MSG_TAB === 'chat');

  const anns = Array.isArray(INBOX.announcements) ? INBOX.announcements : [];
  const list = $('#ann-list');
  list.textContent = '';
  for (const a of anns) {
    const li = tag('li', Number(a.id) > newsSeen ? 'new' : '');
    li.appendChild(tag('b', '', a.title));
    li.appendChild(tag('p', '', a.body));
    li.appendChild(tag('span', 'time', msgTime(a.created_at)));
    list.appendChild(li);
  }
  show(list, anns.length > 0);
  show('#ann-empty', anns.length === 0);

  const thread = $('#thread');
  const atEnd = thread.scrollHeight - thread.scrollTop - thread.clientHeight <= 40;
  const keep = thread.scrollTop;
  const msgs = Array.isArray(INBOX.thread) ? INBOX.thread : [];
  thread.textContent = '';
  for (const m of msgs) {
    const li = tag('li', m.from_dev ? 'dev' : 'me');
    li.appendChild(tag('p', '', m.body));
    li.appendChild(tag('span', 'time', (m.from_dev ? 'Developer · ' : '') + msgTime(m.created_at)));
    thread.appendChild(li);
  }
  show(thread, msgs.length > 0);
  show('#thread-empty', msgs.length === 0);
  if (atEnd) thread.scrollTop = thread.scrollHeight;
  else thread.scrollTop = keep;

  let off = '';
  if (INBOX.blocked) off = 'Messages are off.';
  else if (INBOX.paused && msgs.length === 0) off = 'Messages are paused. Try again later.';
  setText('#msg-off', off);
  show('#msg-off', !!off);
  show('#msg-form', !off);
  show('#msg-send', MSG_TAB === 'chat' && !off);

  const email = $('#msg-email');
  show(email, !ACCT.signed_in);
  if (!ACCT.signed_in && !email.value && INBOX.contact_email) email.value = String(INBOX.contact_email);
  setText('#msg-state', INBOX.offline ? 'Offline' : '');
}

function scrollThreadEnd() {
  const thread = $('#thread');
  thread.scrollTop = thread.scrollHeight;
}

async function showTab(t) {
  MSG_TAB = t === 'chat' ? 'chat' : 'news';
  if (MSG_TAB === 'news') newsSeen = Number(INBOX.seen_announcement) || 0;
  setText('#msg-err', '');
  paintMessages();
  if (MSG_TAB === 'chat') {
    scrollThreadEnd();
    $('#msg-body').focus();
  }
  try {
    await markTab();
  } catch (e) {
    return;
  }
  paintMessages();
  paintBadge();
}

function openMessages(tab) {
  let t = tab;
  if (t !== 'news' && t !== 'chat') {
    if (Number(INBOX.chat_unread)) t = 'chat';
    else if (Number(INBOX.news_unread)) t = 'news';
    else t = MSG_TAB;
  }
  show('#msg-sheet', true);
  showTab(t);
  checkInbox();
  clearInterval(msgPoll);
  msgPoll = setInterval(checkInbox, 20000);
}

function closeMessages() {
  clearInterval(msgPoll);
  msgPoll = null;
  show('#msg-sheet', false);
}

async function sendMessage() {
  if (msgSending) return;
  const box = $('#msg-body');
  const body = box.value.trim();
  if (!body) {
    setText('#msg-err', 'Write something first.');
    return;
  }
  msgSending = true;
  const send = $('#msg-send');
  send.disabled = true;
  box.readOnly = true;
  setText('#msg-err', '');
  const email = ACCT.signed_in ? '' : $('#msg-email').value.trim();
  try {
    setInbox(await invoke('inbox_send', { body, email }));
    box.value = '';
    paintMessages();
    paintBadge();
    scrollThreadEnd();
  } catch (e) {
    setText('#msg-err', errText(e));
    try {
      setInbox(await invoke('inbox_mark', {}), true);
    } catch (e2) {
      /* the old view stays */
    }
    paintMessages();
  }
  msgSending = false;
  send.disabled = false;
  box.readOnly = false;
}

async function dismissNotice() {
  const b = INBOX.banner;
  if (!b) return;
  show('#notice', false);
  try {
    setInbox(await invoke('inbox_mark', { tab: '', dismiss: b.id }), true);
  } catch (e) {
    return;
  }
  paintBadge();
  if (msgOpen()) paintMessages();
}

function bindMessages() {
  $$('#msg-tabs button').forEach((b) => b.addEventListener('click', () => showTab(b.dataset.t)));
  $('#msg-body').addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || !ev.ctrlKey) return;
    ev.preventDefault();
    if (!ev.repeat) sendMessage();
  });
}
