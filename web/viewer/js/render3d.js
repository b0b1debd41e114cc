// Drawing of 3-D views with three.js: one renderer, a scissor per view; each view has its own
// scene built from the entities below its origin, its own camera and orbit controls.
import * as THREE from "three";
import { OrbitControls } from "three/addons/controls/OrbitControls.js";
import { STLLoader } from "three/addons/loaders/STLLoader.js";

const stlLoader = new STLLoader();
const stlCache = new WeakMap(); // blob typed array -> BufferGeometry
const cylinderGeometry = new THREE.CylinderGeometry(1, 1, 1, 16).rotateX(Math.PI / 2);
const sphereGeometry = new THREE.SphereGeometry(1, 10, 8);

function vec(c, i = 0) {
  return new THREE.Vector3(c.values[3 * i], c.values[3 * i + 1], c.values[3 * i + 2]);
}
function quat(c, i = 0) {
  return new THREE.Quaternion(c.values[4 * i], c.values[4 * i + 1], c.values[4 * i + 2], c.values[4 * i + 3]);
}
function colour(c, i) {
  if (!c) return { color: new THREE.Color(0.8, 0.8, 0.8), alpha: 1 };
  const v = c.values;
  return { color: new THREE.Color(v[4 * i] / 255, v[4 * i + 1] / 255, v[4 * i + 2] / 255), alpha: v[4 * i + 3] / 255 };
}
function material(c, i, extra = {}) {
  const { color, alpha } = colour(c, i);
  return new THREE.MeshLambertMaterial({ color, transparent: alpha < 1, opacity: alpha, ...extra });
}
function localMatrix(comps) {
  const m = new THREE.Matrix4();
  const t = comps.get("Transform3D:translation");
  const r = comps.get("Transform3D:rotation");
  if (t && r && t.count === 1) {
    const s = comps.get("Transform3D:scale");
    m.compose(vec(t), quat(r), s ? vec(s) : new THREE.Vector3(1, 1, 1));
  }
  return m;
}

// Poses of named frames from every FrameTransforms3D chunk: frame -> { parent, matrix }.
export function frameGraph(store) {
  const graph = new Map();
  for (const path of store.entities.keys()) {
    const comps = store.latest(path);
    const parents = comps && comps.get("Transform3D:parent_frame");
    const children = comps && comps.get("Transform3D:child_frame");
    if (!parents || !children) continue;
    const t = comps.get("Transform3D:translation");
    const r = comps.get("Transform3D:rotation");
    for (let i = 0; i < parents.values.length; i++) {
      const m = new THREE.Matrix4().compose(vec(t, i), quat(r, i), new THREE.Vector3(1, 1, 1));
      graph.set(children.values[i], { parent: parents.values[i], matrix: m });
    }
  }
  return graph;
}

export class View3D {
  constructor(node, element) {
    this.node = node;
    this.element = element;
    this.scene = new THREE.Scene();
    this.scene.add(new THREE.AmbientLight(0xffffff, 0.8));
    const light = new THREE.DirectionalLight(0xffffff, 1.2);
    light.position.set(1, -1, 2);
    this.scene.add(light);
    this.root = new THREE.Group();
    this.scene.add(this.root);
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.0005, 100);
    const eye = node.eye;
    const v3 = (n, d) => (eye && eye.get(n) ? vec(eye.get(n)) : d);
    this.camera.up.copy(v3("EyeControls3D:eye_up", new THREE.Vector3(0, 0, 1)));
    this.camera.position.copy(v3("EyeControls3D:position", new THREE.Vector3(0.5, -0.5, 0.5)));
    this.controls = new OrbitControls(this.camera, element);
    this.controls.target.copy(v3("EyeControls3D:look_target", new THREE.Vector3(0, 0, 0)));
    this.controls.update();
    const bg = node.background && node.background.get("Background:color");
    this.background = bg ? new THREE.Color(bg.values[0] / 255, bg.values[1] / 255, bg.values[2] / 255) : new THREE.Color(0x0d1011);
    this.draws = 0;
  }
  contains(path) {
    const o = this.node.origin;
    return path === o || path.startsWith(o + "/");
  }
  // Rebuilds the drawables from the store (latest values, or at `cursor` on `timeline`).
  update(store, timeline, cursor, graph) {
    for (const child of [...this.root.children]) {
      this.root.remove(child);
      child.traverse((o) => {
        if (o.geometry && o.geometry !== cylinderGeometry && o.geometry !== sphereGeometry && !o.userData.cached) o.geometry.dispose();
        if (o.material) o.material.dispose?.();
      });
    }
    const worlds = new Map();
    const comps = (p) => store.latest(p, timeline, cursor);
    const framePose = (frame, depth = 0) => {
      if (frame.startsWith("tf#/")) return world(frame.slice(4));
      const edge = graph.get(frame);
      if (!edge || depth > 64) return new THREE.Matrix4();
      return framePose(edge.parent, depth + 1).clone().multiply(edge.matrix);
    };
    const world = (path) => {
      if (worlds.has(path)) return worlds.get(path);
      const c = comps(path) || new Map();
      const slash = path.lastIndexOf("/");
      let base;
      const frame = c.get("CoordinateFrame:frame");
      if (frame) base = framePose(frame.values[0]);
      else base = slash > 0 ? world(path.slice(0, slash)) : new THREE.Matrix4();
      const m = base.clone().multiply(localMatrix(c));
      worlds.set(path, m);
      return m;
    };
    const originInverse = world(this.node.origin).clone().invert();
    let draws = 0;
    for (const path of store.entities.keys()) {
      if (!this.contains(path)) continue;
      const override = this.overrideFor(path);
      if (override && override.visible === false) continue;
      const c = comps(path);
      if (!c) continue;
      const group = new THREE.Group();
      group.matrixAutoUpdate = false;
      group.matrix.copy(originInverse.clone().multiply(world(path)));
      const allowed = (name) => !override || !override.visualizers || override.visualizers.includes(name);
      draws += this.build(group, c, allowed);
      if (group.children.length) this.root.add(group);
    }
    this.draws = draws;
  }
  overrideFor(path) {
    let best = null;
    for (const [entity, o] of this.node.overrides) {
      if (path === entity || path.startsWith(entity + "/")) {
        if (!best || entity.length > best.entity.length) best = { entity, ...o };
      }
    }
    return best;
  }
  build(group, c, allowed) {
    let draws = 0;
    const blob = c.get("Asset3D:blob");
    if (blob && allowed("Asset3D")) {
      let geometry = stlCache.get(blob.values);
      if (!geometry) {
        const copy = blob.values.slice().buffer;
        geometry = stlLoader.parse(copy);
        geometry.computeVertexNormals();
        geometry.userData.cached = true;
        stlCache.set(blob.values, geometry);
      }
      const poses = c.get("InstancePoses3D:translations");
      const rotations = c.get("InstancePoses3D:rotations");
      const scales = c.get("InstancePoses3D:scales");
      const n = poses ? poses.count : 1;
      for (let i = 0; i < n; i++) {
        const mesh = new THREE.Mesh(geometry, material(c.get("Asset3D:albedo"), 0));
        mesh.userData.cached = true;
        if (poses) {
          mesh.position.copy(vec(poses, i));
          if (rotations) mesh.quaternion.copy(quat(rotations, i));
          if (scales) mesh.scale.copy(vec(scales, i));
        }
        group.add(mesh);
        draws++;
      }
    }
    const points = c.get("Points3D:positions");
    if (points && points.count && allowed("Points3D")) {
      const radii = c.get("Points3D:radii");
      const colors = c.get("Points3D:colors");
      const inst = new THREE.InstancedMesh(sphereGeometry, new THREE.MeshLambertMaterial({ transparent: true }), points.count);
      const m = new THREE.Matrix4();
      let visible = 0;
      for (let i = 0; i < points.count; i++) {
        let r = radii ? radii.values[Math.min(i, radii.count - 1)] : 0.002;
        if (r < 0) r = -r * 0.0008; // screen pixels: a small fixed size in scene units
        const { color, alpha } = colour(colors, Math.min(i, colors ? colors.count - 1 : 0));
        if (alpha === 0 || r === 0) r = 0;
        else visible++;
        m.compose(vec(points, i), new THREE.Quaternion(), new THREE.Vector3(r, r, r));
        inst.setMatrixAt(i, m);
        inst.setColorAt(i, color);
      }
      if (visible) {
        group.add(inst);
        draws++;
      }
    }
    const strip = c.get("LineStrips3D:positions");
    const lengths = c.get("LineStrips3D:strip_lengths");
    if (strip && lengths && allowed("LineStrips3D")) {
      const pos = [];
      const col = [];
      const colors = c.get("LineStrips3D:colors");
      let k = 0;
      for (let s = 0; s < lengths.count; s++) {
        const { color } = colour(colors, Math.min(s, colors ? colors.count - 1 : 0));
        for (let j = 0; j + 1 < lengths.values[s]; j++) {
          for (const q of [k + j, k + j + 1]) {
            pos.push(strip.values[3 * q], strip.values[3 * q + 1], strip.values[3 * q + 2]);
            col.push(color.r, color.g, color.b);
          }
        }
        k += lengths.values[s];
      }
      const g = new THREE.BufferGeometry();
      g.setAttribute("position", new THREE.Float32BufferAttribute(pos, 3));
      g.setAttribute("color", new THREE.Float32BufferAttribute(col, 3));
      group.add(new THREE.LineSegments(g, new THREE.LineBasicMaterial({ vertexColors: true })));
      draws++;
    }
    const half = c.get("Boxes3D:half_sizes");
    if (half && half.count && allowed("Boxes3D")) {
      const centers = c.get("Boxes3D:centers");
      const rotations = c.get("Boxes3D:rotations");
      const colors = c.get("Boxes3D:colors");
      const edges = new THREE.EdgesGeometry(new THREE.BoxGeometry(2, 2, 2));
      for (let i = 0; i < half.count; i++) {
        const { color, alpha } = colour(colors, i);
        const box = new THREE.LineSegments(edges, new THREE.LineBasicMaterial({ color, transparent: alpha < 1, opacity: alpha }));
        if (centers) box.position.copy(vec(centers, i));
        if (rotations) box.quaternion.copy(quat(rotations, i));
        box.scale.copy(vec(half, i));
        box.userData.cached = i > 0;
        group.add(box);
        draws++;
      }
    }
    const lengthsC = c.get("Cylinders3D:lengths");
    if (lengthsC && lengthsC.count && allowed("Cylinders3D")) {
      const radii = c.get("Cylinders3D:radii");
      const centers = c.get("Cylinders3D:centers");
      const rotations = c.get("Cylinders3D:rotations");
      const colors = c.get("Cylinders3D:colors");
      const inst = new THREE.InstancedMesh(cylinderGeometry, new THREE.MeshLambertMaterial({ transparent: true }), lengthsC.count);
      const m = new THREE.Matrix4();
      for (let i = 0; i < lengthsC.count; i++) {
        const r = radii ? radii.values[i] : 0.001;
        m.compose(centers ? vec(centers, i) : new THREE.Vector3(), rotations ? quat(rotations, i) : new THREE.Quaternion(),
          new THREE.Vector3(r, r, lengthsC.values[i]));
        inst.setMatrixAt(i, m);
        inst.setColorAt(i, colour(colors, i).color);
      }
      group.add(inst);
      draws++;
    }
    const vertices = c.get("Mesh3D:vertex_positions");
    const indices = c.get("Mesh3D:triangle_indices");
    if (vertices && vertices.count && allowed("Mesh3D")) {
      const g = new THREE.BufferGeometry();
      g.setAttribute("position", new THREE.BufferAttribute(vertices.values, 3));
      const normals = c.get("Mesh3D:vertex_normals");
      if (normals) g.setAttribute("normal", new THREE.BufferAttribute(normals.values, 3));
      const colors = c.get("Mesh3D:vertex_colors");
      if (colors) g.setAttribute("color", new THREE.BufferAttribute(colors.values, 4, true));
      if (indices && indices.count) {
        const max = vertices.count;
        const idx = Array.from(indices.values).filter((_, i, a) => a[i - (i % 3)] < max && a[i - (i % 3) + 1] < max && a[i - (i % 3) + 2] < max);
        g.setIndex(idx);
      }
      group.add(new THREE.Mesh(g, new THREE.MeshLambertMaterial({ vertexColors: !!colors, side: THREE.DoubleSide })));
      draws++;
    }
    return draws;
  }
  render(renderer, canvasRect) {
    const r = this.element.getBoundingClientRect();
    const w = Math.max(1, r.width), h = Math.max(1, r.height);
    const x = r.left - canvasRect.left, y = canvasRect.bottom - r.bottom;
    renderer.setViewport(x, y, w, h);
    renderer.setScissor(x, y, w, h);
    renderer.setClearColor(this.background, 1);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    renderer.render(this.scene, this.camera);
  }
}

export function createRenderer(canvas) {
  const renderer = new THREE.WebGLRenderer({ canvas, antialias: false, alpha: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setScissorTest(true);
  return renderer;
}
