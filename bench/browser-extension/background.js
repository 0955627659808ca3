// The browser benchmark's extension (Chromium's service worker, Firefox's
// background script). hosts.js (written by the benchmark) sets `hostNames`,
// one native host per row, `rounds` and `logMark`. Each round sends one
// session.hello with sendNativeMessage to every host, in an order shuffled
// every round, and times it from the call to the reply: the browser starts
// a new bridge for each. The times go out as one console line, the mark,
// "result", then for each host "NAME=T1,T2,..." in milliseconds (no quotes,
// which a browser may escape on its console), which the benchmark reads
// from the browser's output.
const api = typeof browser !== "undefined" ? browser : chrome;

function log(text) {
  console.log(logMark + " " + text);
}

function shuffled(items, seed) {
  const copy = items.slice();
  let state = seed;
  for (let i = copy.length - 1; i > 0; --i) {
    state = (state * 1103515245 + 12345) % 2147483648;
    const j = state % (i + 1);
    [copy[i], copy[j]] = [copy[j], copy[i]];
  }
  return copy;
}

async function run() {
  const times = {};
  for (const host of hostNames) times[host] = [];
  for (let round = 0; round < rounds; ++round) {
    for (const host of shuffled(hostNames, round + 1)) {
      const started = performance.now();
      const reply = await api.runtime.sendNativeMessage(host, {v: 1, id: "b-" + round, kind: "session.hello", body: {}});
      const elapsed = performance.now() - started;
      if (reply.kind !== "session.welcome") throw new Error(host + " answered " + JSON.stringify(reply));
      times[host].push(elapsed);
    }
  }
  log("result " + hostNames.map((host) => host + "=" + times[host].map((t) => t.toFixed(3)).join(",")).join(" "));
}

run().catch((error) => log("failed: " + error.message));
