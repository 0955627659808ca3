// The test extension's service worker. It connects to the native host named
// in host.js (written by the test, as `hostName`), says hello, and once the
// welcome and the configuration push have arrived, sends both back inside
// one envelope of kind "e2e.report": the application's log then shows the
// test what the extension received. When the application has answered the
// report, it disconnects, which ends the bridge's input.
//
// Each step is also logged with the prefix "velmora-e2e:"; Chromium copies
// these lines to its stderr, where the test shows them when something fails.
importScripts("host.js");

const helloID = "ext-1";
const reportID = "ext-2";
const received = [];
let reported = false;

function log(text) {
  console.log("velmora-e2e: " + text);
}

const port = chrome.runtime.connectNative(hostName);
port.onMessage.addListener((message) => {
  log("received " + message.kind);
  if (reported) {
    if (message.re === reportID) {
      log("report answered; disconnecting");
      port.disconnect();
    }
    return;
  }
  received.push(message);
  if (received.length === 2) {
    reported = true;
    port.postMessage({v: 1, id: reportID, kind: "e2e.report", body: {received}});
    log("sent the report");
  }
});
port.onDisconnect.addListener(() => {
  const error = chrome.runtime.lastError;
  log("disconnected" + (error ? ": " + error.message : ""));
});
port.postMessage({v: 1, id: helloID, kind: "session.hello", body: {ext: "chromium-e2e"}});
log("sent the hello to " + hostName);
