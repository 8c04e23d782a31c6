// OculatraWeb's page in a real headless Chromium (Debian's), driven through
// the DevTools protocol, against a real OculatraSim. A browser that cannot
// start fails the test.
// Usage: node browser_test.mjs --web OculatraWeb --sim OculatraSim [--screenshot file.png]
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, chmodSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => {
    if (arg.startsWith("--")) pairs.push([arg.slice(2), all[i + 1]]);
    return pairs;
  }, []),
);
const browserPath = args.browser || "/usr/bin/chromium";

const work = mkdtempSync(join(tmpdir(), "oculatra-browser-"));
const runtime = join(work, "runtime");
const pictures = join(work, "pictures");
mkdirSync(runtime);
chmodSync(runtime, 0o700);
mkdirSync(pictures);
const env = { ...process.env, XDG_RUNTIME_DIR: runtime };

// Starts a program and resolves with it once `ready` shows on its output.
function start(program, programArgs, ready, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, programArgs, { env, stdio: ["ignore", "pipe", "ignore"], ...options });
    let output = "";
    const timer = setTimeout(() => reject(new Error(program + " did not start: " + output)), 10000);
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const found = output.match(ready);
      if (found) {
        clearTimeout(timer);
        resolve({ child, found });
      }
    });
    child.on("exit", (code) => reject(new Error(program + " ended with " + code + ": " + output)));
  });
}

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.removeAllListeners("exit");
    child.on("exit", (code) => resolve(code));
    child.kill("SIGTERM");
  });
}

const startSim = (extra = []) =>
  start(args.sim, ["--output-dir", pictures, "--save-delay", "300", "--reply", "shutter=0",
    ...extra], /ready/);

const failures = [];
let sim = (await startSim()).child;
const web = await start(args.web, ["--listen", "127.0.0.1:0"], /serving (http:\/\/\S+)/);
const url = web.found[1];
const browser = await puppeteer.launch({
  executablePath: browserPath,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
});

// Another local user's web server on another port of this host (run as
// nobody): it writes every request's head it gets as a line of JSON, and
// its page shows images from the given addresses, noting which loaded.
const OTHER_SERVER = String.raw`
import http.server, json, sys
targets = sys.argv[1:]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(json.dumps({"path": self.path, "headers": dict(self.headers)}), flush=True)
        images = "".join('<img src="%s" onload="done(this, 1)" onerror="done(this, 0)">'
                         % t for t in targets)
        page = ("<!doctype html><script>window.results = {};"
                "function done(i, loaded) { window.results[i.getAttribute('src')] = loaded ? 'loaded' : 'failed'; }"
                "</script>"
                + images).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("listening %d" % server.server_port, flush=True)
server.serve_forever()
`;

const consoleErrors = [];
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  page.setDefaultTimeout(15000);

  const stateIs = (text) =>
    page.waitForFunction(
      (t) => document.querySelector('[role="status"]').textContent === t, {}, text);
  const step = async (name, body) => {
    try {
      await body();
      console.log("ok    " + name);
    } catch (error) {
      failures.push(name);
      console.log("FAIL  " + name + ": " + error.message);
    }
  };

  await step("LoadsWithNoConsoleErrorsAndShowsReady", async () => {
    await page.goto(url, { waitUntil: "load" });
    await stateIs("Ready");
    if (consoleErrors.length) throw new Error(consoleErrors.join("; "));
  });

  await step("TakePictureShowsTheNewPictureAndItsPath", async () => {
    await (await page.waitForSelector("::-p-aria(Take picture)")).click();
    await page.waitForFunction(() => {
      const image = document.querySelector('img[alt="Newest picture"]');
      return image && !image.hidden && image.complete && image.naturalWidth > 0 &&
        document.getElementById("newest-path").textContent.endsWith("/IMG_0001.jpg");
    });
    const path = await page.$eval("#newest-path", (e) => e.textContent);
    if (path !== join(pictures, "IMG_0001.jpg")) throw new Error("the path shown is " + path);
    await page.waitForSelector('img[alt="IMG_0001.jpg"]');
  });

  await step("SettingsShowTheCamerasLabelsAndSetByThem", async () => {
    const shutter = await page.waitForSelector("::-p-aria(Shutter Speed)");
    await page.waitForFunction(() => /^Battery \d+% · SD card: [0-9.]+ GB free \(\d+ shots\)/
      .test(document.getElementById("camera-status").textContent));
    await shutter.select("1/125");
    await page.waitForFunction(() => document.getElementById("setting-note").textContent ===
      "Shutter Speed set to 1/125");
    const described = await page.evaluate(async () => (await (await fetch("/api/camera")).json()));
    const set = described.camera.settings.find((s) => s.name === "shutterspeed");
    if (set.step !== 12) throw new Error("shutter step " + set.step + ", not 12");
    // The rest under "More settings", closed at first.
    await page.waitForFunction(() => !document.getElementById("more-settings").hidden &&
      !document.getElementById("more-settings").open);
    await (await page.waitForSelector("#more-settings summary")).click();
    const iso = await page.waitForSelector("::-p-aria(ISO Speed)");
    await iso.select("400");
    await page.waitForFunction(() => document.getElementById("setting-note").textContent ===
      "ISO Speed set to 400");
  });

  await step("BulbAndBracketSaveTheirPicturesAsTheCameraTookThem", async () => {
    const before = await page.$$eval(".thumbs img", (images) => images.length);
    const seconds = await page.waitForSelector("::-p-aria(Bulb \\(s\\))");
    await seconds.click({ clickCount: 3 });
    await seconds.type("1");
    await (await page.waitForSelector("#bulb-start")).click();
    await page.waitForFunction(() => document.getElementById("program-note").textContent ===
      "Shutter open for 1 s…");
    await page.waitForFunction(() => /^Saved \/.*IMG_\d+\.jpg$/
      .test(document.getElementById("program-note").textContent), { timeout: 10000 });
    await (await page.waitForSelector("::-p-aria(Bracket)")).select("3");
    await (await page.waitForSelector("#bracket-start")).click();
    await page.waitForFunction(() => /^Saved 3 pictures from number \d+$/
      .test(document.getElementById("program-note").textContent), { timeout: 10000 });
    await page.waitForFunction(
      (n) => document.querySelectorAll(".thumbs img").length === n, { timeout: 20000 }, before + 4);
  });

  await step("WithTheHostStoppedItSaysSoAndRecovers", async () => {
    await stop(sim);
    await stateIs("Oculatra is not running");
    // A setting chosen meanwhile says why it was not set.
    const iso = await page.$("::-p-aria(ISO Speed)");
    if (iso) {
      await iso.select("800");
      await page.waitForFunction(() => document.querySelector('[role="alert"]').textContent ===
        "Oculatra is not running");
    }
    sim = (await startSim()).child;
    await stateIs("Ready");
  });

  await step("ATimeLapseOfThreeShotsAddsThreeThumbnails", async () => {
    const before = await page.$$eval(".thumbs img", (images) => images.length);
    const shots = await page.waitForSelector("::-p-aria(Shots)");
    await shots.click({ clickCount: 3 });
    await shots.type("3");
    const interval = await page.waitForSelector("::-p-aria(Interval \\(s\\))");
    await interval.click({ clickCount: 3 });
    await interval.type("1");
    await (await page.waitForSelector("::-p-aria(Start time-lapse)")).click();
    await page.waitForFunction(
      (n) => document.querySelectorAll(".thumbs img").length === n, { timeout: 20000 }, before + 3);
    await page.waitForFunction(
      () => document.getElementById("timelapse-progress").textContent === "done: 3 of 3");
    // Every thumbnail has loaded.
    await page.waitForFunction(() => [...document.querySelectorAll(".thumbs img")]
      .every((image) => image.complete && image.naturalWidth > 0));
  });

  if (args.screenshot) await page.screenshot({ path: args.screenshot });

  await step("LiveViewShowsChangingFramesAndComesBackAfterAPicture", async () => {
    const waitFor = (what, check, arg) =>
      page.waitForFunction(check, { polling: 100 }, arg).catch((error) => {
        throw new Error(what + ": " + error.message);
      });
    const liveShown = () => waitFor("the live view shown", () => {
      const live = document.querySelector('img[alt="Live view"]');
      return live && !live.hidden && live.complete && live.naturalWidth > 0;
    });
    // What the live image shows now, as a short fingerprint of its pixels
    // (-1 while the next frame is being decoded).
    await page.evaluate(() => {
      window.livePixels = () => {
        const image = document.querySelector('img[alt="Live view"]');
        if (!image.complete || image.naturalWidth === 0) return -1;
        const canvas = document.createElement("canvas");
        canvas.width = image.naturalWidth;
        canvas.height = image.naturalHeight;
        const context = canvas.getContext("2d");
        context.drawImage(image, 0, 0);
        const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
        let hash = 0;
        for (let i = 0; i < data.length; i += 7) hash = (hash * 31 + data[i]) >>> 0;
        return hash;
      };
    });
    await (await page.waitForSelector('::-p-aria([name="Live view"][role="button"])')).click();
    await liveShown();
    const first = await (await waitFor("a frame", () => {
      const pixels = window.livePixels();
      return pixels >= 0 ? pixels : false;
    })).jsonValue();
    await waitFor("a changed frame", (before) => {
      const pixels = window.livePixels();
      return pixels >= 0 && pixels !== before;
    }, first);
    const before = await page.$eval("#newest-path", (e) => e.textContent);
    await (await page.waitForSelector("::-p-aria(Take picture)")).click();
    await waitFor("the new picture in place of the live view", (old) => {
      const image = document.querySelector('img[alt="Newest picture"]');
      const live = document.querySelector('img[alt="Live view"]');
      return image && !image.hidden && live.hidden &&
        document.getElementById("newest-path").textContent !== old;
    }, before);
    await liveShown();
    await (await page.waitForSelector('::-p-aria([name="Live view"][role="button"])')).click();
    await waitFor("the live view ended",
      () => document.querySelector('img[alt="Live view"]').hidden);
  });

  await step("OpenedAgainItShowsTheNewestPictureOfTheDirectory", async () => {
    const again = await browser.newPage();
    await again.goto(url, { waitUntil: "load" });
    await again.waitForFunction(() => {
      const image = document.querySelector('img[alt="Newest picture"]');
      return image && !image.hidden && image.complete && image.naturalWidth > 0 &&
        document.getElementById("newest-path").textContent.includes("/IMG_");
    });
    await again.close();
  });
  await step("TakePictureOnAllReleasesEveryCameraAndEachSaysHowItWent", async () => {
    const named = [];
    try {
      for (const name of ["left", "right"]) {
        const folder = join(work, "pictures-" + name);
        mkdirSync(folder);
        named.push((await start(args.sim, ["--name", name, "--output-dir", folder,
          "--save-delay", "300"], /ready/)).child);
      }
      const tab = await browser.newPage();
      await tab.goto(url, { waitUntil: "load" });
      await tab.waitForFunction(() => document.querySelectorAll("#grid .cell").length === 3 &&
        !document.getElementById("all").hidden);
      const choices = await tab.$$eval("#camera option", (o) => o.map((e) => e.value));
      if (choices.join(",") !== ",left,right") throw new Error("the switcher offers " + choices);
      await (await tab.waitForSelector("::-p-aria(Take picture on all)")).click();
      await tab.waitForFunction(() => [...document.querySelectorAll("#grid .cell-result")]
        .every((r) => r.textContent.startsWith("Saved ")), { timeout: 20000 }).catch(async () => {
        throw new Error("the cells say " + JSON.stringify(await tab.$$eval("#grid .cell-result",
          (cells) => cells.map((c) => c.textContent))));
      });
      const results = await tab.$$eval("#grid .cell", (cells) =>
        cells.map((c) => [c.dataset.camera, c.querySelector(".cell-result").textContent]));
      for (const [name, text] of results) {
        const folder = name ? join(work, "pictures-" + name) : pictures;
        if (!text.startsWith("Saved " + folder + "/IMG_")) {
          throw new Error(name + ": " + text);
        }
      }
      // Switched to one camera, the page is that camera's.
      await Promise.all([tab.waitForNavigation({ waitUntil: "load" }), tab.select("#camera", "left")]);
      await tab.waitForFunction(() =>
        document.querySelector('[role="status"]').textContent === "Ready" &&
        document.getElementById("newest-path").textContent.endsWith("/IMG_0001.jpg"));
      const shown = await tab.$eval("#newest-path", (e) => e.textContent);
      if (shown !== join(work, "pictures-left", "IMG_0001.jpg")) throw new Error("shows " + shown);
      await tab.close();
    } finally {
      for (const child of named) await stop(child);
    }
  });
  await step("ATimeLapseWarnsOfALowBatteryAndAFullCard", async () => {
    await stop(sim);
    sim = (await startSim(["--battery", "10", "--card-size", "1"])).child;
    await stateIs("Ready");
    const shots = await page.waitForSelector("::-p-aria(Shots)");
    await shots.click({ clickCount: 3 });
    await shots.type("500");
    await page.waitForFunction(() => /^The battery is at 10 %\. The card holds about \d+ more shots, fewer than the 500 to come\.$/
      .test(document.getElementById("timelapse-warning").textContent), { timeout: 10000 });
    await shots.click({ clickCount: 3 });
    await shots.type("3");
    await page.waitForFunction(() => document.getElementById("timelapse-warning").textContent ===
      "The battery is at 10 %.");
  });

  await step("NoConsoleErrorsButTheRefusal", async () => {
    // The browser reports the answers of the stopped host (503) itself.
    const others = consoleErrors.filter((text) => !/status of 50[23]/.test(text));
    if (others.length) throw new Error(others.join("; "));
  });
  // A server that needs its token, and another user's server beside it.
  const tokenFile = join(work, "token");
  const secret = "a-token-for-the-browser-test";
  writeFileSync(tokenFile, secret + "\n", { mode: 0o600 });
  const guarded = await start(args.web, ["--listen", "0.0.0.0:0", "--token-file", tokenFile],
    /serving http:\/\/\S+?:(\d+)\//);
  const guardedUrl = "http://127.0.0.1:" + guarded.found[1] + "/";
  const plainPort = url.match(/:(\d+)\/$/)[1];
  const targets = ["/live.jpg", "/thumbs/IMG_0001.jpg", "/pictures/IMG_0001.jpg"].map(
    (path) => "http://127.0.0.1:" + plainPort + path);
  chmodSync(work, 0o755);
  let other = null;
  try {
    other = await start("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups",
      "/usr/bin/python3", "-c", OTHER_SERVER, ...targets], /listening (\d+)/, { cwd: "/" });
    let otherLog = "";
    other.child.stdout.on("data", (chunk) => { otherLog += chunk; });
    const otherUrl = "http://127.0.0.1:" + other.found[1] + "/";
    await step("TheTokenReachesNoOtherServerOnThisHost", async () => {
      const tab = await browser.newPage();
      await tab.goto(guardedUrl + "?token=" + secret, { waitUntil: "load" });
      await tab.waitForFunction(
        () => document.querySelector('[role="status"]').textContent === "Ready");
      const address = await tab.evaluate(() => location.href);
      if (address.includes(secret)) throw new Error("the address keeps the token: " + address);
      const cookies = await tab.cookies();
      if (cookies.length) throw new Error("cookies were set: " + JSON.stringify(cookies));
      // Reloaded, the tab still has it.
      await tab.reload({ waitUntil: "load" });
      await tab.waitForFunction(
        () => document.querySelector('[role="status"]').textContent === "Ready");
      await tab.goto(otherUrl, { waitUntil: "load" });
      await tab.close();
      if (!otherLog.includes('"path": "/"')) throw new Error("the other server saw nothing");
      if (otherLog.includes(secret)) throw new Error("the other server got the token: " + otherLog);
    });

    await step("APageOfAnotherLocalServerLoadsNoPictureNorLiveView", async () => {
      const tab = await browser.newPage();
      await tab.goto(otherUrl, { waitUntil: "load" });
      await tab.waitForFunction((n) => Object.keys(window.results).length === n, {}, targets.length);
      const results = await tab.evaluate(() => window.results);
      await tab.close();
      const loaded = targets.filter((target) => results[target] !== "failed");
      if (loaded.length) throw new Error("loaded from the other page: " + loaded.join(", "));
    });
  } finally {
    if (other) await stop(other.child);
    await stop(guarded.child);
  }
} finally {
  await browser.close();
  const webExit = await stop(web.child);
  await stop(sim);
  rmSync(work, { recursive: true, force: true });
  if (webExit !== 0) failures.push("OculatraWeb exited with " + webExit);
}

console.log(failures.length ? failures.length + " failed" : "all passed");
process.exit(failures.length ? 1 : 0);
