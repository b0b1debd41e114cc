// What the 3-D views draw of an entity's components, as plain typed arrays (no three.js here, so
// that tests can check it): points split into screen-space sprites (negative radii are screen
// pixels) and world-space spheres, line strips as segments, wire boxes as edges.

const DEFAULT_RADIUS = 0.002;
const DEFAULT_COLOUR = [204, 204, 204, 255];

// Element i of an optional per-element component, the last one repeating (a single value
// applies to all), or `fallback` when there is none.
export function repeated(c, i, fallback) {
  if (!c || !c.count) return fallback;
  return c.values[Math.min(i, c.count - 1)];
}

function rgbaAt(c, i) {
  if (!c || !c.count) return DEFAULT_COLOUR;
  const k = 4 * Math.min(i, c.count - 1);
  return [c.values[k], c.values[k + 1], c.values[k + 2], c.values[k + 3]];
}

// Points3D → { screen: { count, positions, colors, sizes }, world: { count, positions, colors,
// radii } }. Screen sizes are diameters in pixels (twice the radius); points that are fully
// transparent or have a zero radius are left out.
export function splitPoints(comps) {
  const pos = comps.get("Points3D:positions");
  const radii = comps.get("Points3D:radii");
  const colors = comps.get("Points3D:colors");
  const n = pos ? pos.count : 0;
  const make = (extra) => ({ count: 0, positions: new Float32Array(3 * n), colors: new Uint8Array(4 * n), [extra]: new Float32Array(n) });
  const screen = make("sizes");
  const world = make("radii");
  for (let i = 0; i < n; i++) {
    const r = repeated(radii, i, DEFAULT_RADIUS);
    const rgba = rgbaAt(colors, i);
    if (rgba[3] === 0 || r === 0 || !Number.isFinite(r)) continue;
    const out = r < 0 ? screen : world;
    const k = out.count++;
    out.positions.set(pos.values.subarray(3 * i, 3 * i + 3), 3 * k);
    out.colors.set(rgba, 4 * k);
    if (r < 0) out.sizes[k] = -2 * r;
    else out.radii[k] = r;
  }
  const shading = comps.get("Points3D:sphere_shading");
  return { screen, world, sphereShading: shading ? shading.values[0] !== 0 : true };
}

// LineStrips3D → segments { count, positions (2 per segment), colors (RGB per vertex) }; a
// strip length beyond the positions ends the strips there.
export function stripSegments(comps) {
  const pos = comps.get("LineStrips3D:positions");
  const lengths = comps.get("LineStrips3D:strip_lengths");
  const colors = comps.get("LineStrips3D:colors");
  if (!pos || !lengths) return { count: 0, positions: new Float32Array(0), colors: new Uint8Array(0) };
  let segments = 0;
  for (let s = 0, k = 0; s < lengths.count && k < pos.count; s++) {
    const len = Math.min(lengths.values[s], pos.count - k);
    segments += Math.max(0, len - 1);
    k += len;
  }
  const positions = new Float32Array(6 * segments);
  const rgb = new Uint8Array(6 * segments);
  let out = 0;
  for (let s = 0, k = 0; s < lengths.count && k < pos.count; s++) {
    const len = Math.min(lengths.values[s], pos.count - k);
    const c = rgbaAt(colors, s);
    for (let j = 0; j + 1 < len; j++, out++) {
      positions.set(pos.values.subarray(3 * (k + j), 3 * (k + j) + 6), 6 * out);
      rgb.set([c[0], c[1], c[2], c[0], c[1], c[2]], 6 * out);
    }
    k += len;
  }
  return { count: segments, positions, colors: rgb };
}

const BOX_CORNERS = [[-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1], [-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1]];
const BOX_EDGES = [[0, 1], [1, 2], [2, 3], [3, 0], [4, 5], [5, 6], [6, 7], [7, 4], [0, 4], [1, 5], [2, 6], [3, 7]];

// Rotates v by the unit quaternion (x, y, z, w) at q[k..k+3].
function rotate(q, k, v) {
  const [x, y, z, w] = [q[k], q[k + 1], q[k + 2], q[k + 3]];
  const tx = 2 * (y * v[2] - z * v[1]);
  const ty = 2 * (z * v[0] - x * v[2]);
  const tz = 2 * (x * v[1] - y * v[0]);
  return [v[0] + w * tx + (y * tz - z * ty), v[1] + w * ty + (z * tx - x * tz), v[2] + w * tz + (x * ty - y * tx)];
}

// Boxes3D → the 12 edges of each box as segments { count, positions, colors (RGB), alpha }.
export function boxEdges(comps) {
  const half = comps.get("Boxes3D:half_sizes");
  const centers = comps.get("Boxes3D:centers");
  const rotations = comps.get("Boxes3D:rotations");
  const colors = comps.get("Boxes3D:colors");
  const n = half ? half.count : 0;
  const positions = new Float32Array(n * 12 * 6);
  const rgb = new Uint8Array(n * 12 * 6);
  let alpha = 255;
  for (let i = 0; i < n; i++) {
    const c = rgbaAt(colors, i);
    if (i === 0) alpha = c[3];
    const corner = BOX_CORNERS.map(([sx, sy, sz]) => {
      let v = [sx * half.values[3 * i], sy * half.values[3 * i + 1], sz * half.values[3 * i + 2]];
      if (rotations && rotations.count) v = rotate(rotations.values, 4 * Math.min(i, rotations.count - 1), v);
      if (centers && centers.count) {
        const k = 3 * Math.min(i, centers.count - 1);
        v = [v[0] + centers.values[k], v[1] + centers.values[k + 1], v[2] + centers.values[k + 2]];
      }
      return v;
    });
    BOX_EDGES.forEach(([a, b], e) => {
      const at = (i * 12 + e) * 6;
      positions.set(corner[a], at);
      positions.set(corner[b], at + 3);
      rgb.set([c[0], c[1], c[2], c[0], c[1], c[2]], at);
    });
  }
  return { count: n * 12, positions, colors: rgb, alpha };
}

// Triangle indices that name only existing vertices (a bad triangle is left out); the same
// array when all are valid.
export function validTriangles(indices, vertexCount) {
  const v = indices.values;
  let ok = true;
  for (let i = 0; i < v.length && ok; i++) ok = v[i] < vertexCount;
  if (ok) return v.length % 3 === 0 ? v : v.subarray(0, v.length - (v.length % 3));
  const out = [];
  for (let i = 0; i + 2 < v.length; i += 3) {
    if (v[i] < vertexCount && v[i + 1] < vertexCount && v[i + 2] < vertexCount) out.push(v[i], v[i + 1], v[i + 2]);
  }
  return Uint32Array.from(out);
}
