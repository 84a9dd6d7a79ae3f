// Developer console for the relay's web listener: logs a page in with a web code,
// holds its WebSocket, sends web frames and shows the frames it receives.
// Everything the buttons do is also on window.relay, which the browser test drives.
(() => {
  "use strict";

  const statusNames = { 1: "ping", 10: "notice", 11: "request", 12: "busy", 14: "unreachable", 16: "reply" };

  const $ = (id) => document.getElementById(id);
  let socket = null;

  const relay = {
    /** Every frame received on the current or an earlier socket, decoded, oldest first. */
    frames: [],
    /** Every line written to the on-page log, oldest first. */
    lines: [],
    encodeFrame,
    decodeFrame,
    backend,
    login,
    voiceLogin: (code) => login("voice", code),
    mobileLogin: (code) => login("mobile", code),
    connect,
    disconnect,
    send,
    /** True while the socket is open. */
    connected: () => socket !== null && socket.readyState === WebSocket.OPEN,
  };
  window.relay = relay;

  function log(text) {
    const line = `${new Date().toISOString().slice(11, 23)} ${text}`;
    relay.lines.push(line);
    const item = document.createElement("li");
    item.textContent = line;
    $("log").prepend(item);
  }

  /** A page's frame: status, cmdID, dest, cmdNumber (16-bit little-endian), then args as UTF-8. */
  function encodeFrame({ status, cmdID, dest, cmdNumber, args = "" }) {
    const payload = new TextEncoder().encode(args);
    const bytes = new Uint8Array(5 + payload.length);
    bytes[0] = status;
    bytes[1] = cmdID;
    bytes[2] = dest;
    bytes[3] = cmdNumber & 0xff;
    bytes[4] = (cmdNumber >> 8) & 0xff;
    bytes.set(payload, 5);
    return bytes;
  }

  /** The backend's frame: status, cmdID, cmdNumber (16-bit little-endian), then args. */
  function decodeFrame(buffer) {
    const bytes = new Uint8Array(buffer);
    if (bytes.length < 4) return { error: "short frame", bytes: Array.from(bytes) };
    const payload = bytes.subarray(4);
    return {
      status: bytes[0],
      cmdID: bytes[1],
      cmdNumber: bytes[2] | (bytes[3] << 8),
      // The backend writes one byte per character (the low 8 bits of its code point),
      // so reading the bytes as Latin-1 gives back what was sent.
      args: Array.from(payload, (byte) => String.fromCharCode(byte)).join(""),
      bytes: Array.from(bytes),
    };
  }

  function describe(frame) {
    if (frame.error) return `${frame.error} [${frame.bytes.join(" ")}]`;
    const name = statusNames[frame.status] ?? "?";
    return `status ${frame.status} (${name}) cmdID ${frame.cmdID} cmdNumber ${frame.cmdNumber} args ${JSON.stringify(frame.args)}`;
  }

  /** The backend's base URL from the field, without a trailing "/". */
  function backend() {
    return $("backend").value.trim().replace(/\/+$/, "");
  }

  /**
   * Swaps a web code for the session cookie; page is "voice" or "mobile".
   * Resolves to the answer's status and body; rejects when the browser withholds
   * the answer (an origin the backend does not list) or the backend is unreachable.
   */
  async function login(page, code) {
    const url = `${backend()}/v1/${page}/${encodeURIComponent(code)}`;
    try {
      const answer = await fetch(url, { credentials: "include" });
      const body = await answer.text();
      log(`${page} login: ${answer.status} ${body}`);
      return { status: answer.status, body };
    } catch (error) {
      log(`${page} login failed: ${error}`);
      throw error;
    }
  }

  /** Opens the page's WebSocket; the browser sends the cookie "token" with the handshake. */
  function connect() {
    disconnect();
    const url = backend().replace(/^http/, "ws") + "/ws";
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    socket = ws;
    ws.addEventListener("message", (event) => {
      if (typeof event.data === "string") {
        log(`text message ignored: ${JSON.stringify(event.data)}`);
        return;
      }
      const frame = decodeFrame(event.data);
      relay.frames.push(frame);
      log(`recv ${describe(frame)}`);
    });
    ws.addEventListener("close", (event) => log(`socket closed, code ${event.code}`));
    return new Promise((resolve, reject) => {
      ws.addEventListener("open", () => {
        log(`connected to ${url}`);
        resolve();
      });
      // A refused handshake (no or unknown cookie) shows only as an error before open.
      ws.addEventListener("error", () => {
        log(`socket error on ${url}`);
        reject(new Error(`cannot open ${url}`));
      });
    });
  }

  function disconnect() {
    if (socket !== null) {
      socket.close();
      socket = null;
    }
  }

  function send(fields) {
    if (!relay.connected()) {
      log("send: not connected");
      throw new Error("not connected");
    }
    socket.send(encodeFrame(fields));
    log(`sent status ${fields.status} cmdID ${fields.cmdID} dest ${fields.dest} cmdNumber ${fields.cmdNumber} args ${JSON.stringify(fields.args ?? "")}`);
  }

  // Buttons: every failure is already in the log, so the rejections are dropped here.
  const quietly = (action) => () => Promise.resolve().then(action).catch(() => {});
  const number = (id) => Number($(id).value);

  $("voice-login").addEventListener("click", quietly(() => relay.voiceLogin($("code").value.trim())));
  $("mobile-login").addEventListener("click", quietly(() => relay.mobileLogin($("code").value.trim())));
  $("connect").addEventListener("click", quietly(connect));
  $("disconnect").addEventListener("click", quietly(disconnect));
  $("send").addEventListener("click", quietly(() => send({
    status: number("status"),
    cmdID: number("cmd-id"),
    dest: number("dest"),
    cmdNumber: number("cmd-number"),
    args: $("args").value,
  })));

  // ?backend=...&code=... (or the same after "#") fills the fields.
  const params = new URLSearchParams(location.search);
  for (const [key, value] of new URLSearchParams(location.hash.slice(1))) params.set(key, value);
  if (params.has("backend")) $("backend").value = params.get("backend");
  if (params.has("code")) $("code").value = params.get("code");
})();
