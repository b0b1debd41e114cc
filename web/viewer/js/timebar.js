// The time bar's arithmetic: which timeline it starts on, texts of times of each kind, and the
// slider's position of a time and back. Pure, so that tests can drive it.

export const TimelineKind = Object.freeze({ Sequence: 1, Timestamp: 2, Duration: 3 });
export const SLIDER_STEPS = 1000;

// The timeline to show first: the layout's choice when the stream announced it, else the first
// announced one, else null.
export function chooseTimeline(names, preferred) {
  if (preferred && names.includes(preferred)) return preferred;
  return names.length ? names[0] : null;
}

function twoDigits(n) {
  return String(n).padStart(2, "0");
}

// A time as the bar shows it: sequence numbers as they are, timestamps (ns since 1970) as UTC
// date and time with milliseconds, durations (ns) as seconds with three decimals.
export function formatTime(kind, value) {
  const v = BigInt(value);
  if (kind === TimelineKind.Timestamp) {
    const ms = v / 1000000n - (v < 0n && v % 1000000n !== 0n ? 1n : 0n);
    const d = new Date(Number(ms));
    if (Number.isNaN(d.getTime())) return `${v} ns`;
    return `${d.getUTCFullYear()}-${twoDigits(d.getUTCMonth() + 1)}-${twoDigits(d.getUTCDate())} ` +
      `${twoDigits(d.getUTCHours())}:${twoDigits(d.getUTCMinutes())}:${twoDigits(d.getUTCSeconds())}.` +
      `${String(d.getUTCMilliseconds()).padStart(3, "0")}Z`;
  }
  if (kind === TimelineKind.Duration) {
    const negative = v < 0n;
    const a = negative ? -v : v;
    const ms = (a + 500000n) / 1000000n;
    return `${negative ? "-" : ""}${ms / 1000n}.${String(ms % 1000n).padStart(3, "0")} s`;
  }
  return `#${v}`;
}

// The time at slider position `step` (0..SLIDER_STEPS) of a timeline { min, max }.
export function sliderToTime(tl, step) {
  const span = tl.max - tl.min;
  const s = BigInt(Math.max(0, Math.min(SLIDER_STEPS, Math.round(step))));
  return tl.min + (span * s) / BigInt(SLIDER_STEPS);
}

// The slider position of time `t` (clamped to the timeline's range).
export function timeToSlider(tl, t) {
  const span = tl.max - tl.min;
  if (span <= 0n) return SLIDER_STEPS;
  const c = t < tl.min ? tl.min : t > tl.max ? tl.max : t;
  return Number(((c - tl.min) * BigInt(SLIDER_STEPS)) / span);
}
