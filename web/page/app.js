// The page of OculatraWeb: the state, the newest picture and the recent ones,
// a release, the settings and a time-lapse, all through the JSON API.
"use strict";

const $ = (id) => document.getElementById(id);

// The server's token, when it needs one: opened as /?token=..., the server
// sends the page to /#token=...; it is kept in this tab's storage (bound to
// this scheme, host and port, unlike a cookie, which a browser would also
// send to another server on this host) and sent as a header, never in an
// address or a cookie.
const token = (() => {
  const found = /^#token=([^&]*)/.exec(location.hash);
  if (found) {
    sessionStorage.setItem("oculatra-token", decodeURIComponent(found[1]));
    history.replaceState(null, "", location.pathname);
  }
  return sessionStorage.getItem("oculatra-token") || "";
})();
const authorization = token ? { Authorization: "Bearer " + token } : {};

// The camera this page shows (?camera=NAME; none: the default camera):
// every request of the page says it.
const camera = new URLSearchParams(location.search).get("camera") || "";
function forCamera(path, name = camera) {
  if (!name) return path;
  return path + (path.includes("?") ? "&" : "?") + "camera=" + encodeURIComponent(name);
}

// `options.camera`: another camera than the page's.
function request(path, options = {}) {
  const { camera: name = camera, ...rest } = options;
  return fetch(forCamera(path, name), {
    ...rest,
    headers: { ...authorization, ...(rest.headers || {}) },
  });
}
let status = null;
let shownPicture = null;  // the path of the picture last shown for a new one
let listKey = "";
let listAsked = { seen: "", at: 0 };  // what the list was last asked for after
let releasing = false;
let liveWanted = false;  // the Live view button is pressed
let liveHeld = 0;        // a new picture is shown until then, before live view again
let liveRetry = 0;

async function api(method, path, body, name = camera) {
  const response = await request(path, {
    camera: name,
    method,
    headers: method === "GET" ? {} : { "Content-Type": "application/json" },
    body: method === "GET" ? undefined : JSON.stringify(body === undefined ? {} : body),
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

// An image fetched with the token and shown from memory; a failed one gets
// the server's reason as its title. The image shown before is let go.
async function loadImage(image, path, name = camera) {
  image.dataset.want = path;
  let blob = null, why = "";
  try {
    const response = await request(path, { camera: name });
    if (response.ok) {
      blob = await response.blob();
    } else {
      why = ((await response.json().catch(() => ({}))).error) || response.statusText;
    }
  } catch (error) {
    why = error.message;
  }
  if (image.dataset.want !== path) return;  // another one was asked for meanwhile
  if (image.src.startsWith("blob:")) URL.revokeObjectURL(image.src);
  if (blob) {
    image.src = URL.createObjectURL(blob);
    image.removeAttribute("title");
    image.classList.remove("failed");
  } else {
    image.removeAttribute("src");
    image.title = why;
    image.classList.add("failed");
  }
}

// Thumbnails are fetched once they come into view, as lazy images would be.
const thumbnailsInView = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    if (!entry.isIntersecting) continue;
    thumbnailsInView.unobserve(entry.target);
    loadImage(entry.target, entry.target.dataset.path);
  }
});

function show(path, ref, seconds) {
  const image = $("newest");
  image.dataset.shown = ref;
  loadImage(image, "/pictures/" + ref + "?t=" + (seconds || Date.now()));
  image.hidden = !$("live").hidden;
  $("newest-path").textContent = path || "Saved on the camera's card only";
  const time = $("newest-time");
  time.textContent = timeText(seconds);
  time.dateTime = seconds ? new Date(seconds * 1000).toISOString() : "";
  for (const button of document.querySelectorAll(".thumbs button")) {
    button.setAttribute("aria-pressed", String(button.dataset.ref === ref));
  }
}

// Live view replaces the newest picture while it is wanted, the tab is seen
// and no new picture is being shown; its stream is closed otherwise (the
// camera's live view ends when nobody watches). The stream is read here,
// one JPEG a part, so that it carries the token as every request does.
let liveStream = null;  // the AbortController of the stream being read

function updateLive() {
  const on = liveWanted && !document.hidden && Date.now() >= liveHeld;
  if (on && !liveStream) {
    liveStream = new AbortController();
    readLive(liveStream);
  } else if (!on && liveStream) {
    liveStream.abort();
    liveStream = null;
    hideLive();
  }
}

function hideLive() {
  const live = $("live");
  if (live.src.startsWith("blob:")) URL.revokeObjectURL(live.src);
  live.removeAttribute("src");
  live.hidden = true;
  $("newest").hidden = !$("newest").getAttribute("src");
}

// Each part of multipart/x-mixed-replace: its head, then Content-Length bytes.
async function readLive(controller) {
  const live = $("live");
  let problem = "";
  try {
    const response = await request("/live.mjpg?t=" + Date.now(), { signal: controller.signal });
    if (!response.ok) {
      problem = ((await response.json().catch(() => ({}))).error) || response.statusText;
      throw new Error(problem);
    }
    const reader = response.body.getReader();
    let buffer = new Uint8Array(0);
    const decoder = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const joined = new Uint8Array(buffer.length + value.length);
      joined.set(buffer);
      joined.set(value, buffer.length);
      buffer = joined;
      for (;;) {
        const text = decoder.decode(buffer.subarray(0, Math.min(buffer.length, 512)));
        const end = text.indexOf("\r\n\r\n");
        if (end < 0) break;
        const length = /content-length:\s*(\d+)/i.exec(text.slice(0, end));
        const start = end + 4;  // the head is ASCII: characters are bytes
        if (!length || buffer.length < start + Number(length[1])) break;
        const jpeg = buffer.slice(start, start + Number(length[1]));
        buffer = buffer.slice(start + Number(length[1]));
        if (controller.signal.aborted) return;
        if (live.src.startsWith("blob:")) URL.revokeObjectURL(live.src);
        live.src = URL.createObjectURL(new Blob([jpeg], { type: "image/jpeg" }));
        live.hidden = false;
        $("newest").hidden = true;
        showError("");
      }
    }
  } catch (error) {
    if (controller.signal.aborted) return;
    problem = problem || error.message;
  }
  if (liveStream !== controller) return;
  // The stream ended (no host, a camera without live view): say why, and
  // try again while the button stays pressed.
  liveStream = null;
  hideLive();
  showError(problem ? "Live view: " + problem : "");
  clearTimeout(liveRetry);
  liveRetry = setTimeout(updateLive, 2000);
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
  if (!shownPicture && !$("newest").dataset.shown && list.pictures.length > 0) {
    const first = list.pictures[0];
    show(list.outputDir.replace(/\/$/, "") + "/" + first.name, first.ref, first.time);
  }
  const key = list.outputDir + "\n" + list.pictures.map((p) => p.ref + "@" + p.time).join("\n");
  if (key === listKey) return;
  listKey = key;
  const strip = $("thumbs");
  for (const image of strip.querySelectorAll("img")) {
    thumbnailsInView.unobserve(image);
    if (image.src.startsWith("blob:")) URL.revokeObjectURL(image.src);
  }
  strip.replaceChildren(...list.pictures.map((picture) => {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.ref = picture.ref;
    button.title = picture.name;
    const image = document.createElement("img");
    image.dataset.path = "/thumbs/" + picture.ref + "?t=" + picture.time;
    image.alt = picture.name;
    thumbnailsInView.observe(image);
    const label = document.createElement("span");
    label.textContent = picture.name;
    button.append(image, label);
    button.addEventListener("click", () =>
      show(list.outputDir.replace(/\/$/, "") + "/" + picture.name, picture.ref, picture.time));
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
    if (picture.ref) {
      show(picture.path, picture.ref, picture.time);
      holdLive();
    }
  }
  const lapse = next.timeLapse;
  updateTimeLapseWarning();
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

// Events when the server can send them (read here, so that they carry the
// token); the status once a second besides, so that a lost stream is never a
// frozen page.
async function readEvents() {
  try {
    const response = await request("/api/events");
    if (!response.ok) return;
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += value;
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const event = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const kind = /^event: (.*)$/m.exec(event);
        const data = /^data: (.*)$/m.exec(event);
        if (kind && data && kind[1] === "status") render(JSON.parse(data[1]));
      }
    }
  } catch {
    // Asked again below.
  }
  setTimeout(readEvents, 2000);
}

function watch() {
  readEvents();
  setInterval(refresh, 1000);
  refresh();
  // The camera's settings and battery change slowly: read every 2 s.
  setInterval(loadCameraSettings, 2000);
  loadCameraSettings();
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
    if (picture && picture.ref) {
      shownPicture = picture.path;
      show(picture.path, picture.ref, picture.time);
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
      }
      note.textContent = form.querySelector("label").textContent + " applied";
      refresh();
    } catch (error) {
      showError(error.message);
    }
  });
}
$("output").addEventListener("input", () => { $("output").dataset.edited = "1"; });

// The camera's own settings, as it names and labels them: the shutter
// speed, aperture and zoom first, every other under "More settings".
const primarySettings = ["shutterspeed", "shutterspeed2", "f-number", "aperture", "zoom"];
let cameraSettingsKey = "";
let described = null;  // the camera's last description

// Before and during a time-lapse: a battery under 20 %, or a card that
// cannot hold the shots still to come.
function updateTimeLapseWarning() {
  const lapse = status ? status.timeLapse : null;
  const remaining = lapse && lapse.running ? lapse.shots - lapse.shot : Number($("shots").value);
  const warnings = [];
  if (described && described.battery && described.battery.percent !== null &&
      described.battery.percent < 20) {
    warnings.push("The battery is at " + described.battery.percent + " %.");
  }
  if (described) {
    const left = described.storages.map((s) => s.shots_left).filter((n) => n !== null);
    const room = left.reduce((a, b) => a + b, 0);
    if (left.length && room < remaining) {
      warnings.push("The card holds about " + room + " more shots, fewer than the " + remaining +
        " to come.");
    }
  }
  $("timelapse-warning").textContent = warnings.join(" ");
}

function bytesText(bytes) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return (unit === 0 ? value : value.toFixed(1)) + " " + units[unit];
}

function cameraStatusText(camera) {
  const parts = [];
  if (camera.battery) {
    parts.push("Battery " + (camera.battery.percent !== null
      ? camera.battery.percent + "%" : camera.battery.level));
  }
  for (const storage of camera.storages) {
    if (storage.free_bytes === null) continue;
    parts.push(storage.name + ": " + bytesText(storage.free_bytes) + " free" +
      (storage.shots_left !== null ? " (" + storage.shots_left + " shots)" : ""));
  }
  if (camera.lens) parts.push("Lens " + camera.lens);
  return parts.join(" · ");
}

function settingControl(setting, id) {
  let control;
  if (setting.kind === "choice") {
    control = document.createElement("select");
    const choices = setting.choices.includes(setting.value) || setting.value === ""
      ? setting.choices : [setting.value, ...setting.choices];
    for (const choice of choices) {
      const option = document.createElement("option");
      option.value = option.textContent = choice;
      control.append(option);
    }
  } else if (setting.kind === "range") {
    control = document.createElement("input");
    control.type = "number";
    control.min = setting.low;
    control.max = setting.high;
    control.step = setting.increment > 0 ? setting.increment : "any";
  } else if (setting.kind === "toggle") {
    control = document.createElement("select");
    for (const [value, text] of [["0", "Off"], ["1", "On"]]) {
      const option = document.createElement("option");
      option.value = value;
      option.textContent = text;
      control.append(option);
    }
  } else {
    control = document.createElement("input");
    control.type = "text";
  }
  control.id = id;
  control.value = setting.value;
  control.disabled = setting.read_only;
  return control;
}

function settingForm(setting, index) {
  const form = document.createElement("form");
  form.className = "camera-setting";
  const label = document.createElement("label");
  const id = "camera-setting-" + index;
  label.htmlFor = id;
  label.textContent = setting.label;
  const control = settingControl(setting, id);
  form.append(label, control);
  const apply = async () => {
    const note = $("setting-note");
    showError("");
    note.textContent = "";
    const value = setting.kind === "range" ? Number(control.value) : control.value;
    try {
      const answer = await api("POST", "/api/camera/settings", { name: setting.name, value });
      note.textContent = setting.label + " set to " + control.value;
      renderCameraSettings(answer.camera);
    } catch (error) {
      showError(error.message);
    }
  };
  if (control.tagName === "SELECT") {
    control.addEventListener("change", apply);
  } else if (!setting.read_only) {
    const button = document.createElement("button");
    button.type = "submit";
    button.textContent = "Apply";
    form.append(button);
  }
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    apply();
  });
  return form;
}

function renderCameraSettings(camera) {
  described = camera;
  updateTimeLapseWarning();
  $("camera-status").textContent = camera ? cameraStatusText(camera) : "";
  $("bulb").hidden = !(camera && camera.bulb);
  const settings = camera ? camera.settings : [];
  // Rebuilt only when the settings themselves change (a camera plugged in);
  // else each shows its value, unless it is under the user's hands.
  const key = JSON.stringify(settings.map((s) => [s.name, s.label, s.kind, s.choices, s.low,
    s.high, s.increment, s.read_only]));
  if (key === cameraSettingsKey) {
    settings.forEach((setting, index) => {
      const control = $("camera-setting-" + index);
      if (control && control !== document.activeElement && control.value !== setting.value) {
        if (setting.kind === "choice" && !setting.choices.includes(setting.value)) return;
        control.value = setting.value;
      }
    });
    return;
  }
  cameraSettingsKey = key;
  const primary = [];
  const more = [];
  settings.forEach((setting, index) => {
    (primarySettings.includes(setting.name) ? primary : more).push(settingForm(setting, index));
  });
  $("camera-settings").replaceChildren(...primary);
  $("more-settings-list").replaceChildren(...more);
  $("more-settings").hidden = more.length === 0;
}

async function loadCameraSettings() {
  try {
    renderCameraSettings((await api("GET", "/api/camera")).camera);
  } catch {
    renderCameraSettings(null);
  }
}

// Exposure programs: the host holds the shutter (bulb) or takes the shots
// around the current speed (bracket); the answer comes once all are saved.
async function runProgram(path, body, started, button) {
  const note = $("program-note");
  showError("");
  note.textContent = started;
  button.disabled = true;
  try {
    const answer = await api("POST", path, body);
    const count = answer.pictures.length;
    note.textContent = (count === 1 ? "Saved " + answer.pictures[0]
      : "Saved " + count + " pictures from number " + answer.group) +
      (answer.warning ? " (" + answer.warning + ")" : "");
    refresh();
  } catch (error) {
    note.textContent = "";
    showError(error.message);
  } finally {
    button.disabled = false;
  }
}

$("bulb").addEventListener("submit", (event) => {
  event.preventDefault();
  const seconds = Number($("bulb-seconds").value);
  runProgram("/api/bulb", { seconds }, "Shutter open for " + seconds + " s…", $("bulb-start"));
});

$("bracket").addEventListener("submit", (event) => {
  event.preventDefault();
  const count = Number($("bracket-count").value);
  runProgram("/api/bracket", { count, ev: Number($("bracket-ev").value) },
    "Taking " + count + " shots…", $("bracket-start"));
});

$("shots").addEventListener("input", updateTimeLapseWarning);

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

// The user's cameras: with two or more, a switcher, and a grid of each
// one's newest picture with a release on all of them at once.
let cameraKey = "";
const releaseResults = new Map();  // camera name -> { text, failed } of its last release here

function cameraLabel(entry) {
  return (entry.name || "default") + (entry.model ? " (" + entry.model + ")" : "");
}

function showResult(cell, name) {
  const result = cell.querySelector(".cell-result");
  const said = releaseResults.get(name);
  result.textContent = said ? said.text : "";
  result.classList.toggle("failed", Boolean(said && said.failed));
}

function renderCameras(list) {
  const several = list.length >= 2;
  $("camera-choice").hidden = !several;
  $("all").hidden = !several;
  const key = list.map((c) => [c.name, c.state, c.model, c.serial,
    c.newestPicture ? c.newestPicture.ref + "@" + c.newestPicture.time : ""].join("\t")).join("\n");
  if (key === cameraKey) return;
  cameraKey = key;
  const select = $("camera");
  select.replaceChildren(...list.map((entry) => {
    const option = document.createElement("option");
    option.value = entry.name;
    option.textContent = cameraLabel(entry);
    option.selected = entry.name === camera;
    return option;
  }));
  const grid = $("grid");
  for (const image of grid.querySelectorAll("img")) {
    if (image.src.startsWith("blob:")) URL.revokeObjectURL(image.src);
  }
  grid.replaceChildren(...list.map((entry) => {
    const item = document.createElement("li");
    item.className = "cell";
    item.dataset.camera = entry.name;
    const title = document.createElement("a");
    title.href = entry.name ? "/?camera=" + encodeURIComponent(entry.name) : "/";
    title.textContent = cameraLabel(entry);
    const state = document.createElement("p");
    state.className = "cell-state";
    state.textContent = entry.state + (entry.serial ? " · serial " + entry.serial : "");
    const image = document.createElement("img");
    image.alt = "Newest picture of " + (entry.name || "the default camera");
    if (entry.newestPicture) {
      loadImage(image, "/thumbs/" + entry.newestPicture.ref + "?t=" + entry.newestPicture.time,
        entry.name);
    } else {
      image.hidden = true;
    }
    const result = document.createElement("p");
    result.className = "cell-result";
    result.setAttribute("aria-live", "polite");
    item.append(title, state, image, result);
    showResult(item, entry.name);
    return item;
  }));
}

async function refreshCameras() {
  try {
    renderCameras((await api("GET", "/api/cameras", undefined, "")).cameras);
  } catch {
    // Asked again in a moment.
  }
}

$("camera").addEventListener("change", (event) => {
  const name = event.target.value;
  location.assign(name ? "/?camera=" + encodeURIComponent(name) : "/");
});

// One release per camera, all sent at once; each cell says how its went.
$("take-all").addEventListener("click", async () => {
  const button = $("take-all");
  button.disabled = true;
  const names = [...$("grid").querySelectorAll(".cell")].map((cell) => cell.dataset.camera);
  const tell = (name, text, failed) => {
    releaseResults.set(name, { text, failed });
    const cell = [...$("grid").querySelectorAll(".cell")].find((c) => c.dataset.camera === name);
    if (cell) showResult(cell, name);
  };
  for (const name of names) tell(name, "Taking picture…", false);
  await Promise.all(names.map(async (name) => {
    try {
      const answer = await api("POST", "/api/release", {}, name);
      tell(name, answer.picture ? "Saved " + answer.picture.path : "Saved on the camera's card only",
        false);
    } catch (error) {
      tell(name, error.message, true);
    }
  }));
  button.disabled = false;
  cameraKey = "";  // the grid's pictures are new: shown again
  refreshCameras();
});

watch();
refreshCameras();
setInterval(refreshCameras, 2000);

$("live-view").addEventListener("click", () => setLiveWanted(!liveWanted));
document.addEventListener("visibilitychange", updateLive);
