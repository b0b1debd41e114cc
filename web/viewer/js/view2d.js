// What a 2-D view shows beside its images: the image pixel under the mouse, the value of the
// entity's tensor at that pixel and the entity's named values (AnyValues). Pure, so that tests
// can drive it.

// The image pixel under a point of the canvas; `place` is where the view put its images: the
// bounds' corner (x0, y0) and the scale (canvas pixels per image pixel).
export function pixelAt(place, point) {
  return { x: Math.floor(point.x / place.scale + place.x0), y: Math.floor(point.y / place.scale + place.y0) };
}

function formatNumber(v) {
  if (typeof v === "bigint") return String(v);
  if (typeof v !== "number" || Number.isInteger(v)) return String(v);
  return Number(v.toPrecision(6)).toString();
}

// The readout of an image entity at pixel `px`, or null when the pixel lies outside the image:
// { path, column, row, rgba, value (the tensor's, or null), names: [[name, text]], text }. The
// tensor counts when it is two-dimensional with the image's height and width (rows, columns).
export function imageReadout(path, comps, px) {
  const size = comps.get("Image:size");
  if (!size) return null;
  const [w, h] = size.values;
  if (px.x < 0 || px.y < 0 || px.x >= w || px.y >= h) return null;
  const rgba = comps.get("Image:rgba");
  const k = 4 * (px.y * w + px.x);
  const colour = rgba && rgba.values.length >= k + 4 ? Array.from(rgba.values.subarray(k, k + 4)) : null;
  const shape = comps.get("Tensor:shape");
  const values = comps.get("Tensor:values");
  const dims = comps.get("Tensor:dim_names");
  let value = null;
  let dimText = `column ${px.x}, row ${px.y}`;
  if (shape && values && shape.count === 2 && shape.values[0] === h && shape.values[1] === w && values.values.length === w * h) {
    value = values.values[px.y * w + px.x];
    if (dims && dims.count === 2) dimText = `${dims.values[0]} ${px.y}, ${dims.values[1]} ${px.x}`;
  }
  const names = [];
  for (const [name, c] of comps) {
    if (!name.startsWith("any:") || !c.count) continue;
    names.push([name.slice(4), formatNumber(c.values[0])]);
  }
  const parts = [value === null ? dimText : `${dimText}: ${formatNumber(value)}`];
  for (const [n, t] of names) parts.push(`${n} ${t}`);
  return { path, column: px.x, row: px.y, rgba: colour, value, names, text: parts.join(" · ") };
}
