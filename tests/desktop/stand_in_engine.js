#!/usr/bin/env node
// A stand-in for `mivra start --gui`, copied as `mivra` beside the launcher under test. It writes launcher event
// lines as the scenario named in the file stand-in-scenario beside it says, and appends what happens to it to
// stand-in.log beside it, one JSON object per line, each with its "time" in milliseconds: {"event": "start", "argv",
// "cwd", "pid", "pgid"}, {"event": "stdin", "line"}, {"event": "child", "pid", "escaped"}, {"event": "listening"},
// {"event": "http", "path"}. It writes "stand-in diagnostics" on stderr.
//
// Scenarios
//   lines    a batch of lines for the reader's rules at once, then, after "go" on stdin, one more event and an
//            unfinished line, then exit code 3
//   echo     logs stdin lines until stdin ends, then exits 0
//   exit3    a note, then exit code 3 after 500 ms
//   serve    "starting" twice, then GET /health (200) and a chat page at "/" on 127.0.0.1:8080 after 300 ms; a note
//            line once it listens. The chat page links to other sites: #ext http://example.invalid/, #file
//            file:///bin/sh, #evil http://127.0.0.1:8080.evil.invalid/, #userinfo http://127.0.0.1:8080@evil.invalid/
//            and #blank (target=_blank) http://example.invalid/blank; buttons that call window.open(): #popup
//            http://example.invalid/popup and #popup-file file:///bin/sh
//   cued     "starting" twice, then the server of `serve` once "listen" comes on stdin; on "end", the note
//            "after ready" and exit code 0
//   choose   a "models" event with a ready model "alpha" (the default) and a model "beta" that is not downloaded;
//            the line "alpha" on stdin then serves as `serve` does
//   chatty   a note with its pid every 20 ms
//   family   a child in its own process group (marked) and one that left the group with setsid and holds stdout,
//            then waits
//   flood    writes 20 MB of numbered 100-byte lines ("flood 0000000 ...") on stderr, then the line "flood end"
//            there and the note "flooded" on stdout; exits 0 on "end"
//   idle     waits until killed
'use strict';
const fs = require('fs');
const http = require('http');
const { spawn } = require('child_process');

const path = require('path');
const here = path.dirname(fs.realpathSync(process.argv[1]));
let scenario = 'idle';
try {
  scenario = fs.readFileSync(path.join(here, 'stand-in-scenario'), 'utf8').trim();
} catch (e) {
}
const logFile = path.join(here, 'stand-in.log');

function log(record) {
  fs.appendFileSync(logFile, JSON.stringify(Object.assign({ time: Date.now() }, record)) + '\n');
}

function out(text) {
  fs.writeSync(1, text);
}

// Every byte of `text` to descriptor `fd`, however the pipe takes it.
function writeAll(fd, text) {
  let data = Buffer.from(text, 'utf8');
  while (data.length > 0) {
    try {
      data = data.subarray(fs.writeSync(fd, data));
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

let pgid = null;
try {
  pgid = Number(fs.readFileSync('/proc/self/stat', 'utf8').replace(/^.*\)\s+/, '').split(' ')[2]);
} catch (e) {
}
log({ event: 'start', argv: process.argv.slice(2), cwd: process.cwd(), pid: process.pid, pgid });
fs.writeSync(2, 'stand-in diagnostics\n');

const stdinHandlers = [];
let pendingInput = '';
process.stdin.on('data', (chunk) => {
  pendingInput += chunk.toString('utf8');
  let end;
  while ((end = pendingInput.indexOf('\n')) >= 0) {
    const line = pendingInput.slice(0, end);
    pendingInput = pendingInput.slice(end + 1);
    log({ event: 'stdin', line });
    for (const handler of stdinHandlers) handler(line);
  }
});
process.stdin.on('end', () => {
  if (scenario === 'echo') process.exit(0);
});

const keepAlive = () => setInterval(() => {}, 1 << 30);

const chatPage = '<!DOCTYPE html><html><head><title>Stand-in chat</title></head>' +
  '<body style="background:#fff;font:20px sans-serif"><h1>Stand-in chat page</h1>' +
  '<p><a id="ext" href="http://example.invalid/">another site</a></p>' +
  '<p><a id="file" href="file:///bin/sh">a local program</a></p>' +
  '<p><a id="evil" href="http://127.0.0.1:8080.evil.invalid/">a look-alike</a></p>' +
  '<p><a id="userinfo" href="http://127.0.0.1:8080@evil.invalid/">a look-alike with a user name</a></p>' +
  '<p><a id="blank" href="http://example.invalid/blank" target="_blank">a new window</a></p>' +
  '<p><button id="popup" onclick="window.open(\'http://example.invalid/popup\')">a pop-up</button>' +
  '<button id="popup-file" onclick="window.open(\'file:///bin/sh\')">a local pop-up</button></p></body></html>';

function listen(then) {
  const server = http.createServer((req, res) => {
    log({ event: 'http', path: req.url });
    if (req.url === '/health') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"status":"ok"}');
    } else if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(chatPage);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  server.listen(8080, '127.0.0.1', () => {
    log({ event: 'listening' });
    then();
  });
}

const starting = '{"type":"starting","id":"stand-in","name":"Stand-in"}\n';

function serve() {
  out(starting);
  out(starting);
  setTimeout(() => listen(() => setTimeout(() => out('{"type":"note","text":"after ready"}\n'), 1500)), 300);
}

if (scenario === 'lines') {
  out('{"type":"note","text":"one"}\n');
  out('{"type":"note","text":"two"}\r\n');
  out('plain text\n');
  out(' {"type":"note","text":"space"}\n');
  out('[{"type":"note","text":"array"}]\n');
  out('\n');
  out('\r\n');
  out('{not json\n');
  out('{"type":7}\n');
  out('{}\n');
  out('{"type":"note",');
  setTimeout(() => {
    out('"text":"split"}\n{"type":"note","text":"three"}\n');
  }, 150);
  stdinHandlers.push((line) => {
    if (line !== 'go') return;
    out('{"type":"error","text":"stand-in failed"}\n');
    out('{"type":"note","text":"unfinished"}');
    setTimeout(() => process.exit(3), 100);
  });
  keepAlive();
} else if (scenario === 'echo') {
  keepAlive();
} else if (scenario === 'exit3') {
  out('{"type":"note","text":"about to fail"}\n');
  setTimeout(() => process.exit(3), 500);
} else if (scenario === 'serve') {
  serve();
} else if (scenario === 'cued') {
  out(starting);
  out(starting);
  stdinHandlers.push((line) => {
    if (line === 'listen') listen(() => {});
    if (line === 'end') {
      out('{"type":"note","text":"after ready"}\n');
      process.exit(0);
    }
  });
  keepAlive();
} else if (scenario === 'choose') {
  out(JSON.stringify({ type: 'models', version: '0.1', too_new: [], items: [
    { id: 'alpha', name: 'Alpha 30B', about: 'A quick all-rounder for chat and writing.', gb: 18.62, ram: 16,
      installed: true, ready: true, recommended: true, default: true },
    { id: 'beta', name: 'Beta 120B', about: 'Larger and slower; better at code and long documents.', gb: 64.5,
      ram: 32, installed: false, ready: false, recommended: false, default: false },
  ] }) + '\n');
  stdinHandlers.push((line) => {
    if (line === 'alpha') serve();
  });
  keepAlive();
} else if (scenario === 'chatty') {
  setInterval(() => out(JSON.stringify({ type: 'note', text: String(process.pid) }) + '\n'), 20);
} else if (scenario === 'family') {
  const marked = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)'], { stdio: 'ignore' });
  // setsid through a detached child: out of the group's reach, and it keeps our stdout open.
  const escaped = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'],
                        { stdio: ['ignore', 'inherit', 'ignore'], detached: true });
  log({ event: 'child', pid: marked.pid, escaped: false });
  log({ event: 'child', pid: escaped.pid, escaped: true });
  out('{"type":"note","text":"family ready"}\n');
  keepAlive();
} else if (scenario === 'flood') {
  const lines = 200000, batch = 1000;
  for (let first = 0; first < lines; first += batch) {
    let text = '';
    for (let i = first; i < first + batch; ++i) text += ('flood ' + String(i).padStart(7, '0') + ' ').padEnd(99, 'x') + '\n';
    writeAll(2, text);
  }
  writeAll(2, 'flood end\n');
  out('{"type":"note","text":"flooded"}\n');
  stdinHandlers.push((line) => {
    if (line === 'end') process.exit(0);
  });
  keepAlive();
} else {
  keepAlive();
}
