// Channel throughput page: counts the messages of one trial and reports the end.
const K = window.__KESTRUN__;
window.startTrial = (kind, count) => {
  let got = 0;
  let bytes = 0;
  const ch = new K.Channel((m) => {
    got += 1;
    bytes += m.line.length;
    if (got === count) {
      ch.close();
      K.invoke("bench_done", { got, bytes });
    }
  });
  K.invoke(kind, { onEvent: ch, count });
};
K.invoke("bench_ready", {});
