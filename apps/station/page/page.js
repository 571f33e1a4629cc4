// The station's page: live screens from server-sent events, and the gallery.
// Everything received is shown through textContent, never as markup.
"use strict";

const links = new Map(); // connection id -> {card, image, status, loading, pending}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function describe(s) {
  const parts = [];
  if (s.width) parts.push(s.width + " px");
  parts.push(s.rows + " rows");
  parts.push(s.lines + " lines");
  parts.push(s.lines_per_second.toFixed(1) + " lines/s");
  parts.push(Math.round(s.seconds) + " s");
  parts.push(s.pictures + (s.pictures === 1 ? " picture" : " pictures"));
  return parts.join(" · ") + " — " + s.event;
}

// One screen image in flight per link: a newer update waits for it.
function refreshScreen(entry, id) {
  if (entry.loading) { entry.pending = true; return; }
  entry.loading = true;
  entry.pending = false;
  const next = new Image();
  next.onload = next.onerror = () => {
    if (next.naturalWidth > 0) entry.image.src = next.src;
    entry.loading = false;
    if (entry.pending) refreshScreen(entry, id);
  };
  next.src = "/screen/" + id + ".png?t=" + Date.now();
}

function showLink(s) {
  let entry = links.get(s.id);
  if (!entry) {
    const card = element("article", "link");
    card.dataset.id = s.id;
    const title = element("h3");
    title.append(element("span", "peer", s.peer), " on " + s.link);
    const image = element("img");
    image.alt = "Screen of connection " + s.id;
    image.width = 640;
    image.height = 480;
    const status = element("div", "status");
    card.append(title, image, status);
    document.getElementById("links").prepend(card);
    document.getElementById("no-links").hidden = true;
    entry = {card, image, status, loading: false, pending: false};
    links.set(s.id, entry);
  }
  entry.card.classList.toggle("ended", !s.open);
  entry.status.textContent = describe(s);
  refreshScreen(entry, s.id);
}

function openViewer(p) {
  const viewer = document.getElementById("viewer");
  const image = document.getElementById("viewer-image");
  image.src = "/pictures/" + encodeURIComponent(p.name);
  image.alt = p.name;
  document.getElementById("viewer-caption").textContent =
    p.peer + " · " + p.time + " · " + p.width + " × " + p.rows + (p.unfinished ? " · unfinished" : "");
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
  const image = element("img");
  image.loading = "lazy";
  image.src = "/pictures/" + encodeURIComponent(p.name);
  image.alt = p.name;
  const caption = element("div", "caption");
  caption.append(element("span", "peer", p.peer), element("br"),
                 p.time, element("br"), p.width + " × " + p.rows);
  if (p.unfinished) caption.append(" ", element("span", "unfinished", "unfinished"));
  item.append(image, caption);
  item.addEventListener("click", () => openViewer(p));
  item.addEventListener("keydown", (e) => { if (e.key === "Enter") openViewer(p); });
  if (newest) gallery.prepend(item); else gallery.append(item);
  document.getElementById("no-pictures").hidden = true;
}

async function loadPictures() {
  const response = await fetch("/api/pictures");
  if (!response.ok) return;
  for (const p of await response.json()) showPicture(p, false);
}

function listen() {
  const state = document.getElementById("connection");
  const events = new EventSource("/events");
  events.onopen = () => { state.textContent = "live"; state.classList.add("live"); };
  events.onerror = () => { state.textContent = "reconnecting…"; state.classList.remove("live"); };
  events.addEventListener("link", (e) => showLink(JSON.parse(e.data)));
  events.addEventListener("picture", (e) => showPicture(JSON.parse(e.data), true));
}

document.getElementById("viewer-close").addEventListener("click", () => {
  document.getElementById("viewer").hidden = true;
});
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape") document.getElementById("viewer").hidden = true;
});
loadPictures();
listen();
