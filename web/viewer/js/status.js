// The label beside the page's data: what the program says of its data streams (its newest
// status frame) and whether live rows still arrive. "live" only while both hold: every stream
// the program names is live and rows came within the bound. Otherwise the label names the
// worst stream in the program's own words (ended, unavailable, stale, waiting), or says that
// rows stopped (a program that stopped or a stream that stalls sends none, not even a status).

// How long without live rows the page still calls its data live.
export const ROWS_STALE_MS = 2000;

const SEVERITY = { live: 0, waiting: 1, stale: 2, unavailable: 3, ended: 4 };

// { state, text }. `streams`: the newest status's entries ({ name, state, detail }), null when
// none came on this connection; `lastRowsAt`: when live rows last arrived (ms, null: none yet);
// `now` on the same clock.
export function dataLabel(streams, lastRowsAt, now, boundMs = ROWS_STALE_MS) {
  let worst = null;
  let others = 0;
  for (const s of streams ?? []) {
    if (s.state === "live") continue;
    if (worst === null || SEVERITY[s.state] > SEVERITY[worst.state]) {
      if (worst !== null) others++;
      worst = s;
    } else {
      others++;
    }
  }
  if (worst !== null) {
    const what = worst.state === "waiting" ? `waiting for ${worst.name}` : `${worst.state}: ${worst.detail || worst.name}`;
    return { state: worst.state, text: others > 0 ? `${what} (+${others} more)` : what };
  }
  if (lastRowsAt === null) return { state: "waiting", text: "waiting for data" };
  if (now - lastRowsAt > boundMs) {
    return { state: "stale", text: `stale: no data received for ${(boundMs / 1000).toFixed(1)} s` };
  }
  return { state: "live", text: "live" };
}
