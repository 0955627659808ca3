// The Firefox test extension's background script. test.js (written by the
// test) sets `hostName`, `role`, `logMark` and `bigText`, a long text of
// many scripts that the application also pushes as its configuration's
// "motd".
//
// As "main" (the add-on id the manifest allows) it sends two hellos with
// sendNativeMessage, each to a bridge of its own, then connects with
// connectNative: a hello (the welcome and the configuration push come
// back), an offer carrying bigText, 300 pings at once. It sends what it
// found back as one small "e2e.report" envelope, which the application logs
// for the test, and disconnects once the application has answered it.
//
// As "stranger" (an add-on id no manifest allows) it tries both ways to
// reach the host and logs the error each gets.
//
// As "holder" it connects, says hello and keeps the port open, logging what
// comes back, until the browser goes.
//
// Every step is logged with `logMark`; Firefox copies console lines to its
// standard output.

function log(text) {
  console.log(logMark + " " + text);
}

function envelope(id, kind, body) {
  return {v: 1, id, kind, body};
}

// UTF-8 bytes of a message as Firefox serialises it for the host.
function byteLength(message) {
  return new TextEncoder().encode(JSON.stringify(message)).length;
}

async function sendEach() {
  const replies = [];
  for (const id of ["ext-s1", "ext-s2"]) {
    const reply = await browser.runtime.sendNativeMessage(hostName, envelope(id, "session.hello", {}));
    replies.push({kind: reply.kind, re: reply.re});
    log("sendNativeMessage " + id + " answered by " + reply.kind);
  }
  return replies;
}

// Resolves with the messages from `port` until `done` says they are all.
function collect(port, done) {
  return new Promise((resolve, reject) => {
    const messages = [];
    const take = (message) => {
      messages.push(message);
      if (done(messages)) {
        port.onMessage.removeListener(take);
        resolve(messages);
      }
    };
    port.onMessage.addListener(take);
    port.onDisconnect.addListener((p) => reject(new Error("disconnected: " + (p.error ? p.error.message : ""))));
  });
}

async function converse() {
  const port = browser.runtime.connectNative(hostName);
  port.onDisconnect.addListener((p) => log("disconnected" + (p.error ? ": " + p.error.message : "")));

  let reply = collect(port, (m) => m.length === 2);
  port.postMessage(envelope("ext-1", "session.hello", {ext: "firefox-e2e"}));
  const [welcome, push] = await reply;
  log("received " + welcome.kind + " and " + push.kind);

  const offer = envelope("ext-2", "grab.offer", {url: "https://example.com/a.zip", title: bigText});
  reply = collect(port, (m) => m.length === 1);
  port.postMessage(offer);
  const [verdict] = await reply;
  log("received " + verdict.kind);

  const pingCount = 300;
  reply = collect(port, (m) => m.length === pingCount);
  for (let i = 0; i < pingCount; ++i) port.postMessage(envelope("p-" + i, "session.ping", {}));
  const pongs = await reply;
  const inOrder = pongs.every((m, i) => m.kind === "session.pong" && m.re === "p-" + i);
  log("received " + pongs.length + " pongs");

  return {
    port,
    found: {
      welcome,
      push: {kind: push.kind, rev: push.body.rev, motdMatches: push.body.motd === bigText,
             bytes: byteLength(push)},
      offer: {bytes: byteLength(offer), verdict: {kind: verdict.kind, re: verdict.re}},
      pings: {count: pongs.length, inOrder},
    },
  };
}

async function runMain() {
  const sent = await sendEach();
  const {port, found} = await converse();
  found.sendNativeMessage = sent;
  const answered = collect(port, (m) => m.some((r) => r.re === "ext-r"));
  port.postMessage(envelope("ext-r", "e2e.report", found));
  log("sent the report");
  await answered;
  log("disconnecting");
  port.disconnect();
}

async function runStranger() {
  try {
    const reply = await browser.runtime.sendNativeMessage(hostName, envelope("x-1", "session.hello", {}));
    log("sendNativeMessage answered: " + JSON.stringify(reply));
  } catch (error) {
    log("sendNativeMessage refused: " + error.message);
  }
  const port = browser.runtime.connectNative(hostName);
  port.onMessage.addListener((message) => log("connectNative answered: " + JSON.stringify(message)));
  port.onDisconnect.addListener((p) => log("connectNative refused: " + (p.error ? p.error.message : "")));
  port.postMessage(envelope("x-2", "session.hello", {}));
}

function runHolder() {
  const port = browser.runtime.connectNative(hostName);
  port.onMessage.addListener((message) => log("holding after " + message.kind));
  port.onDisconnect.addListener((p) => log("failed: disconnected" + (p.error ? ": " + p.error.message : "")));
  port.postMessage(envelope("ext-h", "session.hello", {}));
  return Promise.resolve();
}

const roles = {main: runMain, stranger: runStranger, holder: runHolder};
roles[role]().catch((error) => log("failed: " + error.message));
