// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-License-Identifier: GPL-3.0-or-later
// The station's page: each connection's picture live from server-sent events,
// the connections that ended in a short recent list, and the gallery.
// Everything received is shown through textContent, never as markup.
"use strict";

const RECENT_KEPT = 8;
const STALLED_SECONDS = 10;
const MAX_SCALE = 4;
const THUMBNAIL_PX = 112;

const cards = new Map(); // connection id -> entry
let run = null; // the station run the cards belong to

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const mm = String(Math.floor(s / 60) % 60).padStart(2, "0");
  const ss = String(s % 60).padStart(2, "0");
  return s >= 3600 ? Math.floor(s / 3600) + ":" + mm + ":" + ss : Math.floor(s / 60) + ":" + ss;
}

function counted(n, one, many) { return n + " " + (n === 1 ? one : many); }

// Scales an image to its box: by a whole number when it fits (pixels kept
// sharp), or smoothly down when it is wider than the box.
function fit(image, naturalWidth, naturalHeight, boxWidth, maxScale) {
  if (!naturalWidth || !boxWidth) return;
  let scale;
  if (naturalWidth <= boxWidth) {
    scale = Math.max(1, Math.min(maxScale, Math.floor(boxWidth / naturalWidth)));
    image.classList.toggle("pixelated", scale > 1);
  } else {
    scale = boxWidth / naturalWidth;
    image.classList.remove("pixelated");
  }
  image.style.width = Math.round(naturalWidth * scale) + "px";
  image.style.height = Math.round(naturalHeight * scale) + "px";
  image.dataset.scale = String(scale);
}

// A smooth reduction by a whole-number fraction, to at most `px` wide.
function thumbnail(image, px) {
  const w = image.naturalWidth, h = image.naturalHeight;
  if (!w) return;
  const divisor = Math.max(1, Math.ceil(w / px));
  image.style.width = Math.round(w / divisor) + "px";
  image.style.height = Math.round(h / divisor) + "px";
  image.dataset.scale = String(1 / divisor);
}

// What a connection's card says, and the colour it says it in.
function describe(s, now) {
  const age = (now - s.received) / 1000;
  const size = s.width + " × " + s.rows;
  if (s.picture === "receiving") {
    const elapsed = clock(s.picture_seconds + (s.open ? age : 0));
    const silent = s.row_seconds + (s.open ? age : 0);
    if (s.open && silent >= STALLED_SECONDS) {
      return {state: "stalled", words: "stalled · last row " + Math.floor(silent) + " s ago",
              figures: [counted(s.rows, "row", "rows"), elapsed]};
    }
    if (s.open) {
      return {state: "receiving", words: "receiving",
              figures: [counted(s.rows, "row", "rows"), s.lines_per_second.toFixed(1) + " lines/s",
                        elapsed]};
    }
  }
  const end = s.end === "dropped" ? "link dropped" : "ended";
  if (s.picture === "unfinished") {
    return {state: "unfinished",
            words: end + " inside a picture · unfinished, " +
                   counted(s.kept_rows, "row", "rows") + " kept for the peer's next connection",
            figures: [size, clock(s.picture_seconds)]};
  }
  if (s.picture === "saved" || s.picture === "ended") {
    const what = s.picture === "saved" ? "picture saved" : "picture ended, not saved";
    return {state: s.open ? "saved" : "ended", words: s.open ? what : end + " · " + what,
            figures: [size + " in " + clock(s.picture_seconds),
                      counted(s.pictures, "picture", "pictures")]};
  }
  return {state: s.open ? "waiting" : "ended",
          words: s.open ? "connected · waiting for a picture" : end + " · no picture",
          figures: [counted(s.lines, "line", "lines")]};
}

// Two senders on the same --peer are told apart by where they came from.
function titleOf(s) {
  const where = s.remote || s.link;
  if (s.peer_from_link) {
    const name = s.peer_name && s.peer_name !== s.peer ? " " + s.peer_name : "";
    return {main: s.peer + name, sub: where};
  }
  return {main: where, sub: "as " + s.peer + " · " + s.link};
}

function makeCard(s) {
  const card = element("article", "link");
  card.dataset.id = s.id;
  const head = element("h3");
  const peer = element("span", "peer");
  const sub = element("span", "where");
  head.append(peer, " ", sub);
  const state = element("p", "state-line");
  const frame = element("div", "frame");
  const image = element("img", "area");
  image.alt = "Picture of connection " + s.id;
  const placeholder = element("p", "placeholder", "No picture on the screen yet.");
  frame.append(image, placeholder);
  const figures = element("p", "figures");
  const toggle = element("button", "toggle", "whole screen");
  toggle.type = "button";
  const entry = {card, peer, sub, state, frame, image, placeholder, figures, toggle,
                 whole: false, shown: -1, loading: false, pending: false, status: null};
  toggle.addEventListener("click", () => {
    entry.whole = !entry.whole;
    toggle.textContent = entry.whole ? "picture only" : "whole screen";
    entry.shown = -1;
    refreshImage(entry);
  });
  card.append(head, state, frame, figures, toggle);
  return entry;
}

function imageUrl(entry) {
  const s = entry.status;
  return (entry.whole ? "/screen/" : "/area/") + s.id + ".png?run=" + encodeURIComponent(run) +
         "&v=" + s.screen;
}

function layoutImage(entry) {
  const image = entry.image;
  if (!image.naturalWidth) return;
  if (entry.compact) {
    thumbnail(image, THUMBNAIL_PX);
  } else {
    fit(image, image.naturalWidth, image.naturalHeight, entry.frame.clientWidth, MAX_SCALE);
  }
}

// One image in flight per card: a newer screen waits for it.
function refreshImage(entry) {
  const s = entry.status;
  const hasPicture = s.width > 0 && s.rows > 0;
  entry.placeholder.hidden = hasPicture || entry.whole;
  entry.image.hidden = !hasPicture && !entry.whole;
  if (!hasPicture && !entry.whole) return;
  if (entry.shown === s.screen) return;
  if (entry.loading) { entry.pending = true; return; }
  entry.loading = true;
  entry.pending = false;
  const version = s.screen;
  const next = new Image();
  next.onload = next.onerror = () => {
    if (next.naturalWidth > 0) {
      entry.image.src = next.src;
      entry.shown = version;
    }
    entry.loading = false;
    if (entry.image.complete) layoutImage(entry);
    if (entry.pending) refreshImage(entry);
  };
  next.src = imageUrl(entry);
}

function render(entry, now) {
  const s = entry.status;
  const title = titleOf(s);
  entry.peer.textContent = title.main;
  entry.sub.textContent = title.sub;
  const d = describe(s, now);
  entry.card.dataset.state = d.state;
  entry.state.textContent = d.words;
  entry.figures.textContent = d.figures.join(" · ");
}

function placeCard(entry) {
  const s = entry.status;
  const live = document.getElementById("links");
  const recent = document.getElementById("recent");
  if (s.open) {
    if (entry.card.parentElement !== live) {
      // Newest connection first.
      const after = [...live.children].find((c) => Number(c.dataset.id) < s.id);
      live.insertBefore(entry.card, after || null);
    }
  } else if (entry.card.parentElement !== recent) {
    entry.compact = true;
    entry.card.classList.add("compact");
    entry.toggle.hidden = true;
    entry.whole = false;
    recent.prepend(entry.card);
    while (recent.children.length > RECENT_KEPT) {
      const old = recent.lastElementChild;
      cards.delete(Number(old.dataset.id));
      old.remove();
    }
  }
  document.getElementById("no-links").hidden = live.children.length > 0;
  document.getElementById("recent-section").hidden = recent.children.length === 0;
}

function showLink(s) {
  s.received = performance.now();
  let entry = cards.get(s.id);
  if (!entry) {
    entry = makeCard(s);
    cards.set(s.id, entry);
  }
  entry.status = s;
  placeCard(entry);
  render(entry, s.received);
  refreshImage(entry);
  entry.image.onload = () => layoutImage(entry);
}

function dropCards() {
  for (const entry of cards.values()) entry.card.remove();
  cards.clear();
  document.getElementById("no-links").hidden = false;
  document.getElementById("recent-section").hidden = true;
}

function stateOfPicture(p) {
  if (p.state === "unfinished") return "unfinished";
  if (p.state === "continued") return "continued from an earlier connection";
  return "";
}

function openViewer(p) {
  const viewer = document.getElementById("viewer");
  const image = document.getElementById("viewer-image");
  image.removeAttribute("style");
  image.onload = () => {
    const frame = document.getElementById("viewer-frame");
    fit(image, image.naturalWidth, image.naturalHeight,
        Math.min(frame.clientWidth, window.innerWidth - 16), MAX_SCALE);
    // Tall pictures: the largest whole scale that also fits the height.
    const room = window.innerHeight * 0.8;
    const scale = Number(image.dataset.scale);
    if (scale > 1 && image.naturalHeight * scale > room) {
      const k = Math.max(1, Math.floor(room / image.naturalHeight));
      image.classList.toggle("pixelated", k > 1);
      image.style.width = image.naturalWidth * k + "px";
      image.style.height = image.naturalHeight * k + "px";
      image.dataset.scale = String(k);
    }
  };
  image.src = "/pictures/" + encodeURIComponent(p.name);
  image.alt = p.name;
  const state = stateOfPicture(p);
  document.getElementById("viewer-caption").textContent =
    [p.peer, p.time, p.width + " × " + p.rows, state || "complete"].join(" · ");
  viewer.hidden = false;
}

function showPicture(p, newest) {
  const gallery = document.getElementById("gallery");
  for (const item of gallery.children) {
    if (item.dataset.name === p.name) return;
  }
  const item = element("li");
  item.dataset.name = p.name;
  item.tabIndex = 0;
  const frame = element("div", "thumb");
  const image = element("img");
  image.loading = "lazy";
  image.onload = () => thumbnail(image, THUMBNAIL_PX);
  image.src = "/pictures/" + encodeURIComponent(p.name);
  image.alt = p.name;
  frame.append(image);
  const caption = element("div", "caption");
  caption.append(element("span", "peer", p.peer), element("br"),
                 p.time, element("br"), p.width + " × " + p.rows);
  const state = stateOfPicture(p);
  if (state) caption.append(element("br"), element("span", "mark " + p.state, state));
  item.append(frame, caption);
  item.addEventListener("click", () => openViewer(p));
  item.addEventListener("keydown", (e) => { if (e.key === "Enter") openViewer(p); });
  if (newest) gallery.prepend(item); else gallery.append(item);
  document.getElementById("no-pictures").hidden = true;
}

async function loadPictures() {
  const gallery = document.getElementById("gallery");
  const response = await fetch("/api/pictures");
  if (!response.ok) return;
  const list = await response.json();
  gallery.replaceChildren();
  document.getElementById("no-pictures").hidden = list.length > 0;
  for (const p of list) showPicture(p, false);
}

function hello(h) {
  if (run !== null && h.run !== run) {
    // A restarted station: its connection numbers begin again.
    dropCards();
    loadPictures();
  }
  run = h.run;
  document.getElementById("run").textContent = "station up since " + h.started;
}

// What keeps the station from keeping pictures, above everything else.
function showWarnings(list) {
  const box = document.getElementById("warnings");
  box.replaceChildren(...list.map((w) => element("p", null, w)));
  box.hidden = list.length === 0;
}

function listen() {
  const state = document.getElementById("connection");
  const events = new EventSource("/events");
  events.onopen = () => { state.textContent = "live"; state.classList.add("live"); };
  events.onerror = () => {
    state.textContent = "reconnecting…";
    state.classList.remove("live");
    // A browser gives up on a stream that answered with an error: start anew.
    if (events.readyState === EventSource.CLOSED) setTimeout(listen, 2000);
  };
  events.addEventListener("hello", (e) => hello(JSON.parse(e.data)));
  events.addEventListener("warnings", (e) => showWarnings(JSON.parse(e.data)));
  events.addEventListener("link", (e) => showLink(JSON.parse(e.data)));
  events.addEventListener("picture", (e) => showPicture(JSON.parse(e.data), true));
}

// The clocks of live cards move between events; a quiet link turns stalled.
setInterval(() => {
  const now = performance.now();
  for (const entry of cards.values()) {
    if (entry.status.open) render(entry, now);
  }
}, 1000);
window.addEventListener("resize", () => {
  for (const entry of cards.values()) layoutImage(entry);
});
document.getElementById("viewer-close").addEventListener("click", () => {
  document.getElementById("viewer").hidden = true;
});
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape") document.getElementById("viewer").hidden = true;
});
loadPictures();
listen();
