// A small MCP server over stdio whose framing and faults the connector tests choose: node fake_mcp_server.mjs MODE
// [ARG]. Every mode answers initialize, tools/list and tools/call; the mode changes how or whether it does.
//   plain       one line per message, each in its own write
//   batched     a notification and the tools/list reply in one write
//   split       the initialize reply in two writes, 100 ms apart
//   crlf        every line ended by "\r\n"
//   asks        sends the client a request (string id) before answering initialize
//   exit        writes ARG bytes of log to stderr and exits when asked to initialize
//   silent      reads and never answers
//   grandchild  starts `sleep ARG` (a marker) first, then acts as plain
//   slowstart   answers initialize after ARG ms or, when ARG is not a number, once the file ARG exists
//   flood       after its tools/list reply stops reading and sends 10000 requests of its own (ARG: a marker)
//   escape      starts `setsid sleep ARG` and a twice-forked one (out of its group), then acts as plain
//   noisy       writes ARG MiB to stderr, then a last line, then acts as plain
//   undecodable lists only unreadable and garbled, described by a lone surrogate escape and by a byte that is not
//               UTF-8, after a log line on stdout
//   joins       starts `sleep ARG` after it tried to move it into the program's process group, then acts as plain
// Tools: echo (returns its arguments), answers (what the client sent back to the server's own requests), wrong_ids
// (replies only with ids that must not match), late (replies after "ms" ms or, given "until", once that file exists,
// having first created "until" + ".arrived"), env (one variable), received (the raw lines read so far), huge (its
// reply padded to "bytes" bytes), dense (its reply padded to about "bytes" bytes of empty arrays), and tools with odd
// or missing names, unreadable (its text as Python's json writes a file name that is not UTF-8, "\udcff", or given
// "raw", with the byte 0xFF itself) and garbled (a reply line cut short).
import { spawn } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";

const mode = process.argv[2] || "plain";
const arg = process.argv[3] || "";
const eol = mode === "crlf" ? "\r\n" : "\n";
const answers = [];
const received = [];  // the raw lines, as they came

if (mode === "grandchild") {
  spawn("sleep", [arg], { stdio: "ignore" });
}
if (mode === "escape") {
  spawn("setsid", ["sleep", arg], { stdio: "ignore" });
  spawn("sh", ["-c", `(setsid sleep ${arg} &)`], { stdio: "ignore" });
}
if (mode === "joins") {
  // The first ancestor outside the connector's group is the program.
  const join = "import os, sys\n" +
    "p = os.getppid()\n" +
    "while p > 1 and os.getpgid(p) == os.getpgid(0):\n" +
    "    p = int(open('/proc/%d/stat' % p).read().rsplit(')', 1)[1].split()[1])\n" +
    "try:\n    os.setpgid(0, os.getpgid(p))\nexcept OSError:\n    pass\n" +
    "os.execvp('sleep', ['sleep', sys.argv[1]])\n";
  spawn("python3", ["-c", join, arg], { stdio: "ignore" });
}
if (mode === "noisy") {
  const mib = "e".repeat(1 << 20);
  for (let i = 0; i < Number(arg); ++i) process.stderr.write(mib + "\n");
  process.stderr.write("the last line of the log\n");
}

function line(message) {
  return JSON.stringify(message) + eol;
}
function send(message) {
  process.stdout.write(line(message));
}
function reply(id, result) {
  send({ jsonrpc: "2.0", id, result });
}
function text(value) {
  return { content: [{ type: "text", text: JSON.stringify(value) }] };
}

const tools = [
  { name: "echo", description: "returns its arguments", inputSchema: { type: "object", properties: { value: {} } } },
  { name: "answers", inputSchema: { type: "object" } },
  { name: "wrong_ids", inputSchema: { type: "object" } },
  { name: "late", inputSchema: { type: "object" } },
  { name: "env", inputSchema: { type: "object", properties: { name: { type: "string" } } } },
  { name: 7 },
  { description: "no name" },
  { name: "schema-less" },
  5,
  "text",
  { name: "../up" },
  { name: "two\nlines" },
  { name: "nul\u0000" },
  { name: "odd types", description: 5, inputSchema: "none" },
];

function handle(message) {
  if (message.method === undefined) {
    if ("id" in message) answers.push(message);  // the client's answer to one of our requests
    return;
  }
  if (!("id" in message)) return;  // a notification
  const id = message.id;
  switch (message.method) {
    case "initialize":
      if (mode === "exit") {
        process.stderr.write("x".repeat(Number(arg)) + "\nthe last line of the log\n\n", () => process.exit(3));
        return;
      }
      if (mode === "slowstart") {
        const answer = () => reply(id, { protocolVersion: "2025-06-18", capabilities: {} });
        if (!Number.isNaN(Number(arg))) return void setTimeout(answer, Number(arg));
        const poll = setInterval(() => {
          if (!existsSync(arg)) return;
          clearInterval(poll);
          answer();
        }, 20);
        return;
      }
      if (mode === "asks") send({ jsonrpc: "2.0", id: "srv-1", method: "roots/list", params: {} });
      if (mode === "split") {
        const whole = line({ jsonrpc: "2.0", id, result: { protocolVersion: "2025-06-18", capabilities: {} } });
        process.stdout.write(whole.slice(0, 20));
        setTimeout(() => process.stdout.write(whole.slice(20)), 100);
        return;
      }
      reply(id, { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "fake" } });
      return;
    case "tools/list":
      if (mode === "undecodable") {
        const listed = line({ jsonrpc: "2.0", id, result: { tools: [
          { name: "unreadable", description: "file-\udcff.txt", inputSchema: { type: "object" } },
          { name: "garbled", description: "file-@.txt", inputSchema: { type: "object" } }] } });
        const at = listed.indexOf("@");
        process.stdout.write("the server is listening\n");
        process.stdout.write(Buffer.concat([Buffer.from(listed.slice(0, at)), Buffer.from([0xff]),
                                            Buffer.from(listed.slice(at + 1))]));
        return;
      }
      if (mode === "batched") {
        process.stdout.write(line({ jsonrpc: "2.0", method: "notifications/message", params: {} }) +
                             line({ jsonrpc: "2.0", id, result: { tools } }));
        return;
      }
      reply(id, { tools });
      if (mode === "flood") {
        process.stdin.pause();
        setInterval(() => {}, 1000);  // stays running without reading
        for (let i = 0; i < 10000; ++i) {
          send({ jsonrpc: "2.0", id: "srv-" + i, method: "sampling/createMessage", params: { messages: [] } });
        }
      }
      return;
    case "tools/call": {
      const name = message.params && message.params.name;
      const args = (message.params && message.params.arguments) || {};
      if (name === "echo") return reply(id, text(args));
      if (name === "answers") return reply(id, text(answers));
      if (name === "received") return reply(id, text(received));
      if (name === "huge") {
        // The reply itself, padded to the size asked for: a reader that keeps such a line would answer the call.
        const pad = "x".repeat(Number(args.bytes));
        process.stdout.write(`{"jsonrpc":"2.0","id":${id},"result":{"pad":"${pad}"}}` + eol);
        return;
      }
      if (name === "dense") {
        // A line shorter than the reader's limit whose parsed value would take some 30 times its size.
        const pad = "[]," .repeat(Math.floor(Number(args.bytes) / 3));
        process.stdout.write(`{"jsonrpc":"2.0","id":${id},"result":{"pad":[${pad}[]]}}` + eol);
        return;
      }
      if (name === "unreadable") {
        const whole = line({ jsonrpc: "2.0", id, result: { content: [{ type: "text", text: "file-\udcff.txt" }] } });
        if (!args.raw) return void process.stdout.write(whole);
        const at = whole.indexOf("\\udcff");
        return void process.stdout.write(Buffer.concat([Buffer.from(whole.slice(0, at)), Buffer.from([0xff]),
                                                        Buffer.from(whole.slice(at + 6))]));
      }
      if (name === "garbled") return void process.stdout.write(`{"jsonrpc":"2.0","id":${id},"result":{"a":` + eol);
      if (name === "env") return reply(id, text(process.env[args.name] ?? null));
      if (name === "late" && args.until) {
        writeFileSync(args.until + ".arrived", "");
        const poll = setInterval(() => {
          if (!existsSync(args.until)) return;
          clearInterval(poll);
          reply(id, text("late"));
        }, 20);
        return;
      }
      if (name === "late") return setTimeout(() => reply(id, text("late")), Number(args.ms));
      if (name === "wrong_ids") {
        for (const other of [String(id), id + 0.5, id + 4294967296, -4294967296 + id]) {
          process.stdout.write(`{"jsonrpc":"2.0","id":${JSON.stringify(other)},"result":{}}` + eol);
        }
        return;
      }
      send({ jsonrpc: "2.0", id, error: { code: -32602, message: "unknown tool " + name } });
      return;
    }
    default:
      send({ jsonrpc: "2.0", id, error: { code: -32601, message: "no method " + message.method } });
  }
}

if (mode !== "silent") {
  let pending = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => {
    pending += chunk;
    let end;
    while ((end = pending.indexOf("\n")) >= 0) {
      const text = pending.slice(0, end);
      pending = pending.slice(end + 1);
      received.push(text);
      if (text.trim()) handle(JSON.parse(text));
    }
  });
} else {
  process.stdin.resume();
}
