// End to end through a real browser: two Chromium contexts play a player's voice and
// mobile pages (the console page), a `ws` client plays the proxy game server, and the
// backend runs against FerretDB. Cookies, cross-origin answers and WebSocket handshakes
// are the browser's own, which no hand-made HTTP client reproduces faithfully.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import fs from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { MongoClient } from "mongodb";
import { chromium } from "playwright-core";
import WebSocket from "ws";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
// Absolute, since the backend runs in a directory of its own.
const backendBin = path.resolve(process.env.RELAY_BACKEND_BIN || path.join(repo, "build/backend/main/backend"));
const ferretdbScript = path.join(repo, "scripts/ferretdb.sh");

const WAIT_MS = 10_000;
const CHROMIUM_ARGS = [
  "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];
const CODE_LETTERS = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
const CODE_LENGTH = 8;

const STATUS = { notice: 10, request: 11, reply: 16 };
const DEST = { none: 0, backend: 1, voice: 2, mobile: 3, proxy: 10 };

const sha256 = (text) => createHash("sha256").update(text).digest("hex");
const randomText = (prefix) => prefix + randomBytes(6).toString("hex");

// ---------------------------------------------------------------- small helpers

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => server.once("error", reject).listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function pollUntil(check, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  throw new Error("no chromium on PATH (set CHROMIUM to its path)");
}

/** Serves console.html and console.js, and nothing else, on 127.0.0.1. */
async function startPageServer() {
  const types = { "/console.html": "text/html; charset=utf-8", "/console.js": "text/javascript; charset=utf-8" };
  const server = http.createServer(async (request, response) => {
    const { pathname } = new URL(request.url, "http://localhost");
    if (!(pathname in types)) {
      response.writeHead(404).end();
      return;
    }
    const body = await fs.readFile(path.join(here, pathname.slice(1)));
    response.writeHead(200, { "content-type": types[pathname], "cache-control": "no-store" }).end(body);
  });
  await new Promise((resolve, reject) => server.once("error", reject).listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://localhost:${server.address().port}` };
}

// ---------------------------------------------------------------- game frames

/** status, cmdID (LE32), dest, playerUuid (32 bytes, zero-filled), cmdNumber (LE16), args. */
function encodeGameFrame({ status, cmdID, dest, uuid, cmdNumber, args = "" }) {
  const payload = Buffer.from(args, "latin1");
  const frame = Buffer.alloc(40 + payload.length);
  frame.writeUInt8(status, 0);
  frame.writeUInt32LE(cmdID, 1);
  frame.writeUInt8(dest, 5);
  frame.write(uuid, 6, 32, "latin1");
  frame.writeUInt16LE(cmdNumber, 38);
  payload.copy(frame, 40);
  return frame;
}

function decodeGameFrame(bytes) {
  return {
    status: bytes.readUInt8(0),
    cmdID: bytes.readUInt32LE(1),
    dest: bytes.readUInt8(5),
    uuid: bytes.subarray(6, 38).toString("latin1").replace(/\0+$/, ""),
    cmdNumber: bytes.readUInt16LE(38),
    args: bytes.subarray(40).toString("latin1"),
  };
}

/** The proxy game server's side: a `ws` client that keeps every frame it receives. */
class GameServer {
  constructor(url) {
    this.frames = [];
    this.waiters = new Set();
    this.socket = new WebSocket(url);
    this.socket.on("message", (data, isBinary) => {
      if (!isBinary || data.length < 40) return;
      this.frames.push(decodeGameFrame(data));
      for (const wake of this.waiters) wake();
    });
  }

  opened() {
    return new Promise((resolve, reject) => {
      this.socket.once("open", resolve);
      this.socket.once("error", reject);
      this.socket.once("unexpected-response", (_, response) => reject(new Error(`handshake answered ${response.statusCode}`)));
    });
  }

  send(fields) {
    this.socket.send(encodeGameFrame(fields));
  }

  /** The first frame received (before or after the call) that matches every given field. */
  waitFor(fields, ms = WAIT_MS) {
    const matches = (frame) => Object.entries(fields).every(([key, value]) => frame[key] === value);
    const found = () => this.frames.find(matches);
    return withTimeout(new Promise((resolve) => {
      const check = () => {
        const frame = found();
        if (frame) {
          this.waiters.delete(check);
          resolve(frame);
        }
      };
      this.waiters.add(check);
      check();
    }), ms, `game frame ${JSON.stringify(fields)}; received ${JSON.stringify(this.frames)}`);
  }

  close() {
    this.socket.terminate();
  }
}

// ---------------------------------------------------------------- the page

/** The first frame in the page's log that matches every given field. */
async function pageFrame(page, fields, ms = WAIT_MS) {
  try {
    const handle = await page.waitForFunction(
      (want) => window.relay.frames.find((frame) => Object.entries(want).every(([key, value]) => frame[key] === value)),
      fields, { timeout: ms, polling: 50 });
    return await handle.jsonValue();
  } catch (error) {
    const frames = await page.evaluate(() => window.relay.frames).catch(() => "page gone");
    throw new Error(`page frame ${JSON.stringify(fields)} not received; received ${JSON.stringify(frames)}: ${error.message}`);
  }
}

// ---------------------------------------------------------------- the run

describe("voice and mobile pages in a real browser", { timeout: 180_000 }, () => {
  const cleanups = [];
  const password = randomText("pw");
  const accessKey = randomText("ak");
  const voice = { uuid: randomBytes(16).toString("hex"), code: randomText("V") };
  const stranger = { uuid: randomBytes(16).toString("hex"), code: randomText("S") };

  let tmp, players, backend, backendUrl, listedOrigin, unlistedOrigin, browser, proxy;
  let contextA, pageA, contextB, pageB;
  let mobileCode, mcPort;
  const backendOutput = { stdout: "", stderr: "" };
  const backendTail = () => backendOutput.stderr.split("\n").slice(-30).join("\n");

  const player = (uuid) => players.findOne({ uuid });

  // The backend's log explains most failures; it is shown once, at the end, when a step failed.
  let failed = false;
  const step = (name, options, body) => it(name, options, async () => {
    try {
      await body();
    } catch (error) {
      failed = true;
      throw error;
    }
  });

  async function openConsole(origin) {
    const context = await browser.newContext();
    cleanups.push(() => context.close());
    const page = await context.newPage();
    await page.goto(`${origin}/console.html?backend=${encodeURIComponent(backendUrl)}`, { timeout: WAIT_MS });
    await page.waitForFunction(() => window.relay !== undefined, null, { timeout: WAIT_MS });
    return { context, page };
  }

  async function tokenCookie(context) {
    const cookies = await context.cookies();
    return cookies.find((cookie) => cookie.name === "token" && cookie.domain === "localhost");
  }

  before(async () => {
    assert.ok(existsSync(backendBin), `backend binary ${backendBin} not built (set RELAY_BACKEND_BIN)`);
    tmp = await fs.mkdtemp(path.join(os.tmpdir(), "relay-browser-"));
    cleanups.push(() => fs.rm(tmp, { recursive: true, force: true }));

    const ferretDir = path.join(tmp, "ferretdb");
    const mongoPort = await freePort();
    const stopFerret = () => promisify(execFile)("bash", [ferretdbScript, "stop", ferretDir], { timeout: WAIT_MS });
    cleanups.push(stopFerret);
    // Should the test runner itself die, the database must not outlive it.
    process.once("exit", () => { try { execFileSync("bash", [ferretdbScript, "stop", ferretDir]); } catch {} });
    await promisify(execFile)("bash", [ferretdbScript, "start", ferretDir, String(mongoPort), "relay", "relayuser", password],
      { timeout: 120_000 });

    const mongo = new MongoClient(
      `mongodb://relayuser:${encodeURIComponent(password)}@127.0.0.1:${mongoPort}/?authSource=relay`,
      { serverSelectionTimeoutMS: WAIT_MS });
    cleanups.push(() => mongo.close());
    players = mongo.db("relay").collection("players");
    await players.insertMany([
      { uuid: voice.uuid, voiceWebCode: voice.code },
      { uuid: stranger.uuid, voiceWebCode: stranger.code },
    ]);

    const pages = await startPageServer();
    const strangerPages = await startPageServer();
    cleanups.push(() => new Promise((resolve) => pages.server.close(resolve)));
    cleanups.push(() => new Promise((resolve) => strangerPages.server.close(resolve)));
    listedOrigin = pages.origin;
    unlistedOrigin = strangerPages.origin;

    const webPort = await freePort();
    mcPort = await freePort();
    backendUrl = `http://localhost:${webPort}`;
    await fs.writeFile(path.join(tmp, "orv_settings.yaml"),
      `voice_web_code:\n  letters: "${CODE_LETTERS}"\n  length: ${CODE_LENGTH}\n`);
    await fs.writeFile(path.join(tmp, "config.yaml"), [
      "debug: true",
      "orv_settings_config_path: orv_settings.yaml",
      "mongodb:",
      "  hostname: 127.0.0.1",
      `  port: "${mongoPort}"`,
      "  database: relay",
      "  username: relayuser",
      `  password: "${password}"`,
      "servers:",
      "  minecraft:",
      `    host: "127.0.0.1:${mcPort}"`,
      `    access_key: "${accessKey}"`,
      "  web:",
      `    host: "127.0.0.1:${webPort}"`,
      `    allowed_origins: "${listedOrigin}"`,
      "",
    ].join("\n"));

    backend = spawn(backendBin, [], { cwd: tmp, stdio: ["ignore", "pipe", "pipe"] });
    const exited = new Promise((resolve) => backend.once("exit", (code, signal) => resolve({ code, signal })));
    cleanups.push(async () => {
      if (backend.exitCode !== null || backend.signalCode !== null) return;
      backend.kill("SIGTERM");
      const timer = setTimeout(() => backend.kill("SIGKILL"), 3000);
      await exited;
      clearTimeout(timer);
    });
    process.once("exit", () => backend.kill("SIGKILL"));
    backend.stdout.setEncoding("utf8").on("data", (chunk) => { backendOutput.stdout += chunk; });
    backend.stderr.setEncoding("utf8").on("data", (chunk) => { backendOutput.stderr += chunk; });
    const listening = pollUntil(
      () => backendOutput.stdout.includes("web server listening on") && backendOutput.stdout.includes("minecraft server listening on"),
      WAIT_MS, "backend banners").catch((error) => {
      throw new Error(`${error.message}\nstandard output:\n${backendOutput.stdout}\nstandard error:\n${backendTail()}`);
    });
    const died = exited.then(({ code, signal }) => {
      throw new Error(`backend exited (${code ?? signal}) before listening:\n${backendOutput.stdout}\n${backendTail()}`);
    });
    // Whichever loses the race must not end as an unhandled rejection later.
    listening.catch(() => {});
    died.catch(() => {});
    await Promise.race([listening, died]);

    browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: CHROMIUM_ARGS, timeout: 30_000 });
    cleanups.push(() => browser.close());
  });

  after(async () => {
    if (failed) console.error(`backend standard error, last lines:\n${backendTail()}`);
    for (const cleanup of cleanups.reverse()) {
      try {
        await withTimeout(Promise.resolve().then(cleanup), WAIT_MS, "clean-up");
      } catch (error) {
        console.error("clean-up failed:", error);
      }
    }
  });

  step("admits the proxy game server, and the backend answers its request", { timeout: 20_000 }, async () => {
    proxy = new GameServer(`ws://127.0.0.1:${mcPort}/ws?s=proxy-1&ak=${encodeURIComponent(accessKey)}`);
    cleanups.push(() => proxy.close());
    await withTimeout(proxy.opened(), WAIT_MS, "proxy connection");
    // A reply proves the hub has registered the proxy: its register item precedes its frames.
    proxy.send({ status: STATUS.request, cmdID: 0x01020304, dest: DEST.backend, uuid: voice.uuid, cmdNumber: 10 });
    const reply = await proxy.waitFor({ status: STATUS.reply, cmdID: 0x01020304 });
    assert.deepEqual(reply, {
      status: STATUS.reply, cmdID: 0x01020304, dest: DEST.none, uuid: voice.uuid, cmdNumber: 10, args: "0",
    });
  });

  step("logs the voice page in: the cookie is HttpOnly and Secure, the store keeps its digest", { timeout: 30_000 }, async () => {
    ({ context: contextA, page: pageA } = await openConsole(listedOrigin));
    const answer = await pageA.evaluate((code) => window.relay.voiceLogin(code), voice.code);
    assert.deepEqual(answer, { status: 200, body: "OK" });

    assert.doesNotMatch(await pageA.evaluate(() => document.cookie), /token=/);
    const cookie = await tokenCookie(contextA);
    assert.ok(cookie, "the browser stored no cookie \"token\"");
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.secure, true);
    assert.match(cookie.value, /^[0-9A-Za-z-]{64}$/);

    const stored = await player(voice.uuid);
    assert.equal(stored.voiceSessionToken?.toLowerCase(), sha256(cookie.value));
    assert.equal("voiceWebCode" in stored, false, "the voice code is still usable");
  });

  step("opens the voice page's socket by cookie and hands it a mobile web code (36006)", { timeout: 30_000 }, async () => {
    await pageA.evaluate(() => window.relay.connect());
    await pageA.evaluate(() => window.relay.send({ status: 11, cmdID: 42, dest: 1, cmdNumber: 36006, args: "" }));
    const reply = await pageFrame(pageA, { status: STATUS.reply, cmdID: 42, cmdNumber: 36006 });
    mobileCode = reply.args;
    assert.equal(mobileCode.length, CODE_LENGTH);
    assert.ok([...mobileCode].every((letter) => CODE_LETTERS.includes(letter)), `code ${mobileCode} uses other letters`);
    const stored = await player(voice.uuid);
    assert.equal(stored.mobileWebCode?.toLowerCase(), sha256(mobileCode));
  });

  step("logs the mobile page in with that code and opens its socket", { timeout: 30_000 }, async () => {
    ({ context: contextB, page: pageB } = await openConsole(listedOrigin));
    const answer = await pageB.evaluate((code) => window.relay.mobileLogin(code), mobileCode);
    assert.deepEqual(answer, { status: 200, body: "OK" });
    const cookie = await tokenCookie(contextB);
    assert.ok(cookie, "the mobile page's browser stored no cookie \"token\"");
    assert.notEqual(cookie.value, (await tokenCookie(contextA)).value);

    const stored = await player(voice.uuid);
    assert.equal(stored.mobileSessionToken?.toLowerCase(), sha256(cookie.value));
    assert.equal("mobileWebCode" in stored, false, "the mobile code is still usable");
    assert.equal(stored.voiceSessionToken?.toLowerCase(), sha256((await tokenCookie(contextA)).value),
      "the mobile login touched the voice session");

    await pageB.evaluate(() => window.relay.connect());
    // The mobile page's own request proves the hub has attached its socket.
    await pageB.evaluate(() => window.relay.send({ status: 11, cmdID: 3, dest: 1, cmdNumber: 15857, args: "" }));
    const reply = await pageFrame(pageB, { status: STATUS.reply, cmdID: 3, cmdNumber: 15857 });
    assert.equal(reply.args, "from voice");
  });

  step("relays frames between the two pages and to and from the proxy", { timeout: 30_000 }, async () => {
    await pageB.evaluate(() => window.relay.send({ status: 11, cmdID: 9, dest: 2, cmdNumber: 4242, args: "to voice" }));
    const atVoice = await pageFrame(pageA, { cmdID: 9, cmdNumber: 4242 });
    assert.deepEqual([atVoice.status, atVoice.args], [STATUS.notice, "to voice"]);

    await pageA.evaluate(() => window.relay.send({ status: 10, cmdID: 7, dest: 3, cmdNumber: 4343, args: "to mobile" }));
    const atMobile = await pageFrame(pageB, { cmdID: 7, cmdNumber: 4343 });
    assert.deepEqual([atMobile.status, atMobile.args], [STATUS.reply, "to mobile"]);

    await pageA.evaluate(() => window.relay.send({ status: 11, cmdID: 21, dest: 10, cmdNumber: 5151, args: "to proxy" }));
    const atProxy = await proxy.waitFor({ cmdNumber: 5151 });
    assert.deepEqual(atProxy, { status: STATUS.request, cmdID: 21, dest: DEST.proxy, uuid: voice.uuid, cmdNumber: 5151, args: "to proxy" });

    // A game server's four-byte command ID reaches a page as its lowest byte.
    proxy.send({ status: STATUS.notice, cmdID: 300, dest: DEST.mobile, uuid: voice.uuid, cmdNumber: 6161, args: "from proxy" });
    const fromProxy = await pageFrame(pageB, { cmdNumber: 6161 });
    assert.deepEqual([fromProxy.status, fromProxy.cmdID, fromProxy.args], [STATUS.notice, 44, "from proxy"]);

    proxy.send({ status: STATUS.request, cmdID: 77, dest: DEST.backend, uuid: voice.uuid, cmdNumber: 10 });
    assert.equal((await proxy.waitFor({ status: STATUS.reply, cmdID: 77 })).args, "1");
  });

  step("tells the proxy when the voice page goes away", { timeout: 20_000 }, async () => {
    await pageA.close();
    const notice = await proxy.waitFor({ cmdNumber: 15, uuid: voice.uuid });
    assert.deepEqual(notice, { status: STATUS.notice, cmdID: 1, dest: DEST.voice, uuid: voice.uuid, cmdNumber: 15, args: "2" });

    // The mobile page stays, and is told that the voice page is gone.
    await pageB.evaluate(() => window.relay.send({ status: 11, cmdID: 11, dest: 2, cmdNumber: 4444, args: "anyone?" }));
    const missing = await pageFrame(pageB, { cmdNumber: 4444 });
    assert.deepEqual([missing.status, missing.cmdID, missing.args], [STATUS.notice, 5456 & 0xff, ""]);
  });

  step("withholds the login answer from an unlisted origin, though the backend handles it", { timeout: 30_000 }, async () => {
    const { page } = await openConsole(unlistedOrigin);
    const outcome = await page.evaluate((code) => window.relay.voiceLogin(code).then(
      (answer) => ({ answer }),
      (error) => ({ name: error.name, message: error.message })), stranger.code);
    assert.equal(outcome.name, "TypeError", `the page read the answer: ${JSON.stringify(outcome)}`);

    const stored = await pollUntil(async () => {
      const found = await player(stranger.uuid);
      return !("voiceWebCode" in found) && found;
    }, WAIT_MS, "the stranger's voice code consumed");
    assert.match(stored.voiceSessionToken ?? "", /^[0-9a-fA-F]{64}$/);
  });
});
