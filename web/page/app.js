// The page of OculatraWeb: the state, the newest picture and the recent ones,
// a release, the settings and a time-lapse, all through the JSON API.
"use strict";

const $ = (id) => document.getElementById(id);
let status = null;
let shownPicture = null;  // the path of the picture last shown for a new one
let listKey = "";
let listAsked = { seen: "", at: 0 };  // what the list was last asked for after
let releasing = false;
let liveWanted = false;  // the Live view button is pressed
let liveHeld = 0;        // a new picture is shown until then, before live view again
let liveRetry = 0;

async function api(method, path, body) {
  const response = await fetch(path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await response.json().catch(() => ({ error: response.statusText }));
  if (!response.ok) throw new Error(data.error || response.statusText);
  return data;
}

function showError(text) {
  $("error").textContent = text || "";
}

function timeText(seconds) {
  return seconds ? new Date(seconds * 1000).toLocaleString() : "";
}

function show(path, name, seconds) {
  const image = $("newest");
  image.src = "/pictures/" + encodeURIComponent(name) + "?t=" + (seconds || Date.now());
  image.hidden = !$("live").hidden;
  $("newest-path").textContent = path || "Saved on the camera's card only";
  const time = $("newest-time");
  time.textContent = timeText(seconds);
  time.dateTime = seconds ? new Date(seconds * 1000).toISOString() : "";
  for (const button of document.querySelectorAll(".thumbs button")) {
    button.setAttribute("aria-pressed", String(button.dataset.name === name));
  }
}

// Live view replaces the newest picture while it is wanted, the tab is seen
// and no new picture is being shown; its stream is closed otherwise (the
// camera's live view ends when nobody watches).
function updateLive() {
  const live = $("live");
  const on = liveWanted && !document.hidden && Date.now() >= liveHeld;
  if (on && live.hidden) {
    live.src = "/live.mjpg?t=" + Date.now();
    live.hidden = false;
    $("newest").hidden = true;
  } else if (!on && !live.hidden) {
    live.removeAttribute("src");
    live.hidden = true;
    $("newest").hidden = !$("newest").getAttribute("src");
  }
}

function setLiveWanted(wanted) {
  liveWanted = wanted;
  $("live-view").setAttribute("aria-pressed", String(wanted));
  clearTimeout(liveRetry);
  if (!wanted) showError("");
  updateLive();
}

// A new picture is shown for a moment, then live view comes back.
function holdLive() {
  if (!liveWanted) return;
  liveHeld = Date.now() + 2500;
  updateLive();
  setTimeout(updateLive, 2600);
}

async function loadPictures() {
  let list;
  try {
    list = await api("GET", "/api/pictures");
  } catch {
    return;
  }
  // Opened before any release here: the newest picture of the directory.
  if (!shownPicture && !$("newest").getAttribute("src") && list.pictures.length > 0) {
    const first = list.pictures[0];
    show(list.outputDir.replace(/\/$/, "") + "/" + first.name, first.name, first.time);
  }
  const key = list.outputDir + "\n" + list.pictures.map((p) => p.name + "@" + p.time).join("\n");
  if (key === listKey) return;
  listKey = key;
  const strip = $("thumbs");
  strip.replaceChildren(...list.pictures.map((picture) => {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.name = picture.name;
    button.title = picture.name;
    const image = document.createElement("img");
    image.src = "/thumbs/" + encodeURIComponent(picture.name) + "?t=" + picture.time;
    image.alt = picture.name;
    image.loading = "lazy";
    const label = document.createElement("span");
    label.textContent = picture.name;
    button.append(image, label);
    button.addEventListener("click", () =>
      show(list.outputDir.replace(/\/$/, "") + "/" + picture.name, picture.name, picture.time));
    item.append(button);
    return item;
  }));
}

function render(next) {
  status = next;
  const state = $("state");
  state.textContent = next.state;
  state.dataset.state = next.state;
  const output = $("output");
  if (document.activeElement !== output && !output.dataset.edited) output.value = next.outputDir;
  const picture = next.lastPicture;
  if (picture && picture.path !== shownPicture) {
    shownPicture = picture.path;
    if (picture.name) {
      show(picture.path, picture.name, picture.time);
      holdLive();
    }
  }
  const lapse = next.timeLapse;
  $("start").disabled = lapse.running;
  $("stop").disabled = !lapse.running;
  $("take").disabled = releasing || lapse.running;
  if (lapse.running) {
    $("timelapse-progress").textContent =
      "shot " + lapse.shot + " of " + lapse.shots + ", next in " + lapse.nextIn + " s";
  } else if (lapse.shots > 0) {
    $("timelapse-progress").textContent = lapse.error ? "" : "done: " + lapse.shot + " of " + lapse.shots;
    if (lapse.error) showError(lapse.error);
  }
  // A directory of a week's pictures is not read each second: the list is
  // asked for when a picture or the directory changed, else every 10 s
  // (for pictures from the camera body or other clients).
  const seen = next.outputDir + "\n" + (picture ? picture.path + picture.time : "");
  if (seen !== listAsked.seen || Date.now() - listAsked.at > 10000) {
    listAsked = { seen, at: Date.now() };
    loadPictures();
  }
}

async function refresh() {
  try {
    render(await api("GET", "/api/status"));
  } catch {
    $("state").textContent = "Oculatra is not running";
  }
}

// Events when the server can send them; the status once a second besides,
// so that a lost stream is never a frozen page.
function watch() {
  if (window.EventSource) {
    const events = new EventSource("/api/events");
    events.addEventListener("status", (event) => render(JSON.parse(event.data)));
  }
  setInterval(refresh, 1000);
  refresh();
}

$("take").addEventListener("click", async () => {
  releasing = true;
  $("take").disabled = true;
  showError("");
  const started = Date.now();
  const tick = () => {
    $("progress").textContent = "Taking picture… " + Math.floor((Date.now() - started) / 1000) + " s";
  };
  tick();
  const timer = setInterval(tick, 250);
  try {
    const result = await api("POST", "/api/release", {});
    const picture = result.picture;
    $("progress").textContent = "Saved";
    if (picture && picture.name) {
      shownPicture = picture.path;
      show(picture.path, picture.name, picture.time);
      holdLive();
    } else {
      $("newest-path").textContent = "Saved on the camera's card only";
    }
  } catch (error) {
    $("progress").textContent = "";
    showError(error.message);
  } finally {
    clearInterval(timer);
    releasing = false;
    $("take").disabled = Boolean(status && status.timeLapse.running);
    loadPictures();
  }
});

for (const form of document.querySelectorAll("form.setting")) {
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const field = form.dataset.field;
    const input = form.querySelector("input");
    const note = $("setting-note");
    showError("");
    note.textContent = "";
    try {
      if (field === "comment") {
        await api("POST", "/api/comment", { comment: input.value });
      } else if (field === "path") {
        await api("POST", "/api/output-dir", { path: input.value });
        delete input.dataset.edited;
        listKey = "";
      } else {
        await api("POST", "/api/settings", { [field]: Number(input.value) });
      }
      note.textContent = form.querySelector("label").textContent + " applied";
      refresh();
    } catch (error) {
      showError(error.message);
    }
  });
}
$("output").addEventListener("input", () => { $("output").dataset.edited = "1"; });

$("timelapse").addEventListener("submit", async (event) => {
  event.preventDefault();
  showError("");
  try {
    render(Object.assign({}, status, {
      timeLapse: await api("POST", "/api/timelapse", {
        action: "start",
        shots: Number($("shots").value),
        interval: Number($("interval").value),
        keepWebcam: $("keep").checked,
      }),
    }));
  } catch (error) {
    showError(error.message);
  }
});

$("stop").addEventListener("click", async () => {
  try {
    await api("POST", "/api/timelapse", { action: "stop" });
  } catch (error) {
    showError(error.message);
  }
});

watch();

$("live-view").addEventListener("click", () => setLiveWanted(!liveWanted));
document.addEventListener("visibilitychange", updateLive);
// No stream (no host, a camera without live view): say why, and try again
// while the button stays pressed.
$("live").addEventListener("error", async () => {
  if ($("live").hidden) return;
  const response = await fetch("/live.jpg").catch(() => null);
  const data = response && !response.ok ? await response.json().catch(() => ({})) : {};
  showError(data.error ? "Live view: " + data.error : "");
  $("live").removeAttribute("src");
  $("live").hidden = true;
  $("newest").hidden = !$("newest").getAttribute("src");
  clearTimeout(liveRetry);
  liveRetry = setTimeout(updateLive, 2000);
});
