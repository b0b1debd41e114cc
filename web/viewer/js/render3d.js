// Drawing of 3-D views with three.js: one renderer, a scissor per view; each view has its own
// scene built from the entities below its origin, its own camera and orbit controls. A view
// keeps its three.js objects from batch to batch and updates their buffers and matrices in
// place; it rebuilds an entity's drawables only when that entity changed, and draws only when
// something it shows or its camera changed.
import * as THREE from "three";
import { OrbitControls } from "three/addons/controls/OrbitControls.js";
import { STLLoader } from "three/addons/loaders/STLLoader.js";
import { boxEdges, splitPoints, stripSegments, validTriangles } from "./drawables.js";

const stlLoader = new STLLoader();
const stlCache = new WeakMap(); // blob typed array -> BufferGeometry
const cylinderGeometry = new THREE.CylinderGeometry(1, 1, 1, 16).rotateX(Math.PI / 2);
const sphereGeometry = new THREE.SphereGeometry(1, 10, 8);
const shared = new Set([cylinderGeometry, sphereGeometry]);

const tmpMatrix = new THREE.Matrix4();
const tmpVector = new THREE.Vector3();
const tmpScale = new THREE.Vector3();
const tmpQuat = new THREE.Quaternion();
const tmpColor = new THREE.Color();
const one = new THREE.Vector3(1, 1, 1);

function vec(c, i = 0, out = new THREE.Vector3()) {
  return out.set(c.values[3 * i], c.values[3 * i + 1], c.values[3 * i + 2]);
}
function quat(c, i = 0, out = new THREE.Quaternion()) {
  return out.set(c.values[4 * i], c.values[4 * i + 1], c.values[4 * i + 2], c.values[4 * i + 3]);
}
function colourAt(c, i, out = tmpColor) {
  if (!c || !c.count) return { color: out.setRGB(0.8, 0.8, 0.8), alpha: 1 };
  const k = 4 * Math.min(i, c.count - 1);
  const v = c.values;
  return { color: out.setRGB(v[k] / 255, v[k + 1] / 255, v[k + 2] / 255), alpha: v[k + 3] / 255 };
}
function localMatrix(comps, out) {
  out.identity();
  const t = comps.get("Transform3D:translation");
  const r = comps.get("Transform3D:rotation");
  if (t && r && t.count === 1) {
    const s = comps.get("Transform3D:scale");
    out.compose(vec(t, 0, tmpVector), quat(r, 0, tmpQuat), s ? vec(s, 0, tmpScale) : one);
  }
  return out;
}

// Poses of named frames from every FrameTransforms3D chunk: frame -> { parent, matrix }.
export function frameGraph(store, timeline = null, cursor = null) {
  const graph = new Map();
  for (const path of store.entities.keys()) {
    const comps = store.latest(path, timeline, cursor);
    const parents = comps && comps.get("Transform3D:parent_frame");
    const children = comps && comps.get("Transform3D:child_frame");
    if (!parents || !children) continue;
    const t = comps.get("Transform3D:translation");
    const r = comps.get("Transform3D:rotation");
    for (let i = 0; i < parents.values.length; i++) {
      const m = new THREE.Matrix4().compose(vec(t, i), quat(r, i), one);
      graph.set(children.values[i], { parent: parents.values[i], matrix: m });
    }
  }
  return graph;
}

// A growable float or byte attribute: the buffer is reallocated (to a power of two) only when a
// batch needs more room than it has.
function ensureAttribute(geometry, name, ArrayType, itemSize, count, normalized = false) {
  let a = geometry.getAttribute(name);
  if (!a || a.count < count) {
    let capacity = 16;
    while (capacity < count) capacity *= 2;
    a = new THREE.BufferAttribute(new ArrayType(capacity * itemSize), itemSize, normalized);
    a.setUsage(THREE.DynamicDrawUsage);
    geometry.setAttribute(name, a);
  }
  return a;
}
function fill(geometry, name, ArrayType, itemSize, data, count, normalized = false) {
  const a = ensureAttribute(geometry, name, ArrayType, itemSize, count, normalized);
  a.array.set(data.subarray(0, count * itemSize));
  a.clearUpdateRanges();
  a.addUpdateRange(0, count * itemSize);
  a.needsUpdate = true;
}

// Round sprites of a fixed size in screen pixels (size attenuation off), shaded as spheres or
// flat; per-point colour with alpha.
const spriteMaterial = (shaded) => new THREE.ShaderMaterial({
  transparent: true,
  depthWrite: true,
  uniforms: { shaded: { value: shaded ? 1 : 0 } },
  vertexShader: `
    attribute float size;
    attribute vec4 rgba;
    varying vec4 vColour;
    void main() {
      vColour = rgba;
      gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
      gl_PointSize = size;
    }`,
  fragmentShader: `
    uniform float shaded;
    varying vec4 vColour;
    void main() {
      vec2 p = gl_PointCoord * 2.0 - 1.0;
      float d = dot(p, p);
      if (d > 1.0) discard;
      float light = shaded > 0.5 ? 0.45 + 0.55 * sqrt(1.0 - d) : 1.0;
      gl_FragColor = vec4(vColour.rgb * light, vColour.a);
    }`,
});

// An InstancedMesh that grows to a power of two when a batch needs more instances.
function ensureInstances(slot, geometry, count, parent) {
  if (!slot.mesh || slot.capacity < count) {
    if (slot.mesh) {
      parent.remove(slot.mesh);
      slot.mesh.dispose();
    }
    let capacity = 16;
    while (capacity < count) capacity *= 2;
    slot.capacity = capacity;
    slot.mesh = new THREE.InstancedMesh(geometry, slot.material, capacity);
    slot.mesh.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
    slot.mesh.frustumCulled = false;
    slot.mesh.setColorAt(0, tmpColor.setRGB(1, 1, 1)); // allocates the colour buffer
    parent.add(slot.mesh);
  }
  slot.mesh.count = count;
  return slot.mesh;
}

// The drawables of one entity, kept between batches.
class EntityDrawables {
  constructor(parent) {
    this.group = new THREE.Group();
    this.group.matrixAutoUpdate = false;
    parent.add(this.group);
    this.version = -1;
    this.key = "";
    this.parts = {};
    this.draws = 0;
  }
  part(name, make) {
    let p = this.parts[name];
    if (!p) {
      p = make();
      this.parts[name] = p;
      if (p.object) this.group.add(p.object);
    }
    return p;
  }
  hide(name) {
    const p = this.parts[name];
    if (p) {
      if (p.object) p.object.visible = false;
      if (p.slot?.mesh) p.slot.mesh.visible = false;
      for (const m of p.meshes || []) m.visible = false;
    }
  }
  dispose() {
    this.group.removeFromParent();
    this.group.traverse((o) => {
      if (o.isInstancedMesh) o.dispose();
      if (o.geometry && !shared.has(o.geometry) && !o.geometry.userData.cached) o.geometry.dispose();
      if (o.material && !o.userData.sharedMaterial) o.material.dispose?.();
    });
  }

  // Updates every part from the entity's components; returns the number of drawables.
  update(c, allowed) {
    let draws = 0;
    draws += this.updateAsset(c, allowed("Asset3D"));
    draws += this.updatePoints(c, allowed("Points3D"));
    draws += this.updateStrips(c, allowed("LineStrips3D"));
    draws += this.updateBoxes(c, allowed("Boxes3D"));
    draws += this.updateCylinders(c, allowed("Cylinders3D"));
    draws += this.updateMesh(c, allowed("Mesh3D"));
    this.draws = draws;
    return draws;
  }
  updateAsset(c, allowed) {
    const blob = c.get("Asset3D:blob");
    if (!blob || !allowed) {
      this.hide("asset");
      return 0;
    }
    let geometry = stlCache.get(blob.values);
    if (!geometry) {
      geometry = stlLoader.parse(blob.values.slice().buffer);
      geometry.computeVertexNormals();
      geometry.userData.cached = true;
      stlCache.set(blob.values, geometry);
    }
    const p = this.part("asset", () => ({ meshes: [], material: new THREE.MeshLambertMaterial() }));
    const { color, alpha } = colourAt(c.get("Asset3D:albedo"), 0);
    p.material.color.copy(color);
    p.material.transparent = alpha < 1;
    p.material.opacity = alpha;
    const poses = c.get("InstancePoses3D:translations");
    const rotations = c.get("InstancePoses3D:rotations");
    const scales = c.get("InstancePoses3D:scales");
    const n = poses ? poses.count : 1;
    while (p.meshes.length < n) {
      const mesh = new THREE.Mesh(geometry, p.material);
      mesh.userData.sharedMaterial = p.meshes.length > 0;
      p.meshes.push(mesh);
      this.group.add(mesh);
    }
    p.meshes.forEach((mesh, i) => {
      mesh.visible = i < n;
      if (i >= n) return;
      mesh.geometry = geometry;
      if (poses) {
        vec(poses, i, mesh.position);
        if (rotations) quat(rotations, Math.min(i, rotations.count - 1), mesh.quaternion);
        if (scales) vec(scales, Math.min(i, scales.count - 1), mesh.scale);
      }
    });
    return n;
  }
  updatePoints(c, allowed) {
    const pos = c.get("Points3D:positions");
    if (!pos || !pos.count || !allowed) {
      this.hide("spheres");
      this.hide("sprites");
      return 0;
    }
    const { screen, world, sphereShading } = splitPoints(c);
    let draws = 0;
    if (world.count) {
      const p = this.part("spheres", () => ({ slot: { material: new THREE.MeshLambertMaterial() } }));
      const inst = ensureInstances(p.slot, sphereGeometry, world.count, this.group);
      for (let i = 0; i < world.count; i++) {
        const r = world.radii[i];
        tmpVector.fromArray(world.positions, 3 * i);
        tmpMatrix.compose(tmpVector, tmpQuat.identity(), tmpScale.set(r, r, r));
        inst.setMatrixAt(i, tmpMatrix);
        inst.setColorAt(i, tmpColor.setRGB(world.colors[4 * i] / 255, world.colors[4 * i + 1] / 255, world.colors[4 * i + 2] / 255));
      }
      inst.instanceMatrix.needsUpdate = true;
      inst.instanceColor.needsUpdate = true;
      inst.visible = true;
      draws++;
    } else this.hide("spheres");
    if (screen.count) {
      const p = this.part("sprites", () => {
        const g = new THREE.BufferGeometry();
        const object = new THREE.Points(g, spriteMaterial(sphereShading));
        object.frustumCulled = false;
        return { object, geometry: g };
      });
      p.object.material.uniforms.shaded.value = sphereShading ? 1 : 0;
      fill(p.geometry, "position", Float32Array, 3, screen.positions, screen.count);
      fill(p.geometry, "rgba", Uint8Array, 4, screen.colors, screen.count, true);
      fill(p.geometry, "size", Float32Array, 1, screen.sizes, screen.count);
      p.geometry.setDrawRange(0, screen.count);
      p.object.visible = true;
      draws++;
    } else this.hide("sprites");
    return draws;
  }
  segments(name, data, material) {
    const p = this.part(name, () => {
      const g = new THREE.BufferGeometry();
      const object = new THREE.LineSegments(g, material());
      object.frustumCulled = false;
      return { object, geometry: g };
    });
    fill(p.geometry, "position", Float32Array, 3, data.positions, 2 * data.count);
    fill(p.geometry, "color", Uint8Array, 3, data.colors, 2 * data.count, true);
    p.geometry.setDrawRange(0, 2 * data.count);
    p.object.visible = true;
    return p;
  }
  updateStrips(c, allowed) {
    const data = allowed ? stripSegments(c) : null;
    if (!data || !data.count) {
      this.hide("strips");
      return 0;
    }
    this.segments("strips", data, () => new THREE.LineBasicMaterial({ vertexColors: true }));
    return 1;
  }
  updateBoxes(c, allowed) {
    const data = allowed ? boxEdges(c) : null;
    if (!data || !data.count) {
      this.hide("boxes");
      return 0;
    }
    const p = this.segments("boxes", data, () => new THREE.LineBasicMaterial({ vertexColors: true }));
    p.object.material.transparent = data.alpha < 255;
    p.object.material.opacity = data.alpha / 255;
    return data.count / 12;
  }
  updateCylinders(c, allowed) {
    const lengths = c.get("Cylinders3D:lengths");
    if (!lengths || !lengths.count || !allowed) {
      this.hide("cylinders");
      return 0;
    }
    const radii = c.get("Cylinders3D:radii");
    const centers = c.get("Cylinders3D:centers");
    const rotations = c.get("Cylinders3D:rotations");
    const colors = c.get("Cylinders3D:colors");
    const p = this.part("cylinders", () => ({ slot: { material: new THREE.MeshLambertMaterial() } }));
    const inst = ensureInstances(p.slot, cylinderGeometry, lengths.count, this.group);
    for (let i = 0; i < lengths.count; i++) {
      const r = radii && radii.count ? radii.values[Math.min(i, radii.count - 1)] : 0.001;
      tmpMatrix.compose(centers ? vec(centers, i, tmpVector) : tmpVector.set(0, 0, 0),
        rotations ? quat(rotations, i, tmpQuat) : tmpQuat.identity(), tmpScale.set(r, r, lengths.values[i]));
      inst.setMatrixAt(i, tmpMatrix);
      inst.setColorAt(i, colourAt(colors, i).color);
    }
    inst.instanceMatrix.needsUpdate = true;
    inst.instanceColor.needsUpdate = true;
    inst.visible = true;
    return 1;
  }
  updateMesh(c, allowed) {
    const vertices = c.get("Mesh3D:vertex_positions");
    if (!vertices || !vertices.count || !allowed) {
      this.hide("mesh");
      return 0;
    }
    const p = this.part("mesh", () => {
      const g = new THREE.BufferGeometry();
      const object = new THREE.Mesh(g, new THREE.MeshLambertMaterial({ side: THREE.DoubleSide }));
      object.frustumCulled = false;
      return { object, geometry: g, indices: null, index: null };
    });
    const g = p.geometry;
    const n = vertices.count;
    fill(g, "position", Float32Array, 3, vertices.values, n);
    const normals = c.get("Mesh3D:vertex_normals");
    if (normals && normals.count >= n) fill(g, "normal", Float32Array, 3, normals.values, n);
    else g.deleteAttribute("normal");
    const colors = c.get("Mesh3D:vertex_colors");
    const vertexColors = !!(colors && colors.count >= n);
    if (vertexColors) fill(g, "color", Uint8Array, 4, colors.values, n, true);
    else g.deleteAttribute("color");
    if (p.object.material.vertexColors !== vertexColors) {
      p.object.material.vertexColors = vertexColors;
      p.object.material.needsUpdate = true;
    }
    const indices = c.get("Mesh3D:triangle_indices");
    if (indices && indices.count) {
      if (p.indices !== indices.values || p.indexFor !== n) {
        // Indices are usually static: rebuilt only when they or the vertex count change.
        const valid = validTriangles(indices, n);
        if (!p.index || p.index.count < valid.length) {
          let capacity = 16;
          while (capacity < valid.length) capacity *= 2;
          p.index = new THREE.BufferAttribute(new Uint32Array(capacity), 1);
        }
        p.index.array.set(valid);
        p.index.needsUpdate = true;
        g.setIndex(p.index);
        p.indices = indices.values;
        p.indexFor = n;
        p.indexCount = valid.length;
      }
      g.setDrawRange(0, p.indexCount);
    } else {
      g.setIndex(null);
      p.indices = null;
      g.setDrawRange(0, n - (n % 3));
    }
    p.object.visible = true;
    return 1;
  }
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
    this.controls.addEventListener("change", () => {
      this.dirty = true;
    });
    // The view frames what it shows once the first frame arrived, and again on a double-click.
    this.wantFrame = false;
    this.framed = false;
    this.framings = 0; // how often the view framed its bounds
    this.onDoubleClick = () => {
      this.wantFrame = true;
      this.dirty = true;
    };
    element.addEventListener("dblclick", this.onDoubleClick);
    const bg = node.background && node.background.get("Background:color");
    this.background = bg ? new THREE.Color(bg.values[0] / 255, bg.values[1] / 255, bg.values[2] / 255) : new THREE.Color(0x0d1011);
    this.entities = new Map(); // path -> EntityDrawables
    this.draws = 0;
    this.dirty = true;
    this.viewport = "";
    this.renders = 0;
  }
  contains(path) {
    const o = this.node.origin;
    return path === o || path.startsWith(o + "/");
  }
  // Brings the drawables up to the store (latest values, or at `cursor` on `timeline`): only
  // entities that changed since the last update, or all of them when the cursor moved.
  update(store, timeline, cursor, graph) {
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
      const m = base.clone().multiply(localMatrix(c, tmpMatrix));
      worlds.set(path, m);
      return m;
    };
    const originInverse = world(this.node.origin).clone().invert();
    const key = `${timeline}|${cursor}`;
    const seen = new Set();
    let draws = 0;
    for (const [path, e] of store.entities) {
      if (!this.contains(path)) continue;
      const override = this.overrideFor(path);
      if (override && override.visible === false) continue;
      const c = comps(path);
      if (!c) continue;
      seen.add(path);
      let d = this.entities.get(path);
      if (!d) {
        d = new EntityDrawables(this.root);
        this.entities.set(path, d);
      }
      const m = tmpMatrix.multiplyMatrices(originInverse, world(path));
      if (!d.group.matrix.equals(m)) {
        d.group.matrix.copy(m);
        d.group.matrixWorldNeedsUpdate = true;
        this.dirty = true;
      }
      if (d.version !== e.version || d.key !== key) {
        const allowed = (name) => !override || !override.visualizers || override.visualizers.includes(name);
        d.update(c, allowed);
        d.version = e.version;
        d.key = key;
        this.dirty = true;
      }
      draws += d.draws;
    }
    for (const [path, d] of this.entities) {
      if (seen.has(path)) continue;
      d.dispose();
      this.entities.delete(path);
      this.dirty = true;
    }
    this.draws = draws;
    if (!this.framed && draws > 0 && store.timelines.size > 0) this.wantFrame = true;
  }
  // Frames the view's visible drawables: the camera keeps its direction, looks at the centre of
  // their bounds and stands where their bounding sphere fills the view. False when there is
  // nothing to frame.
  frameBounds() {
    this.root.updateMatrixWorld(true);
    const box = new THREE.Box3();
    const part = new THREE.Box3();
    this.root.traverseVisible((o) => {
      if (!o.geometry) return;
      if (o.isInstancedMesh) {
        if (o.count === 0) return;
        o.computeBoundingBox();
        part.copy(o.boundingBox);
      } else {
        if (!o.geometry.boundingBox) o.geometry.computeBoundingBox();
        part.copy(o.geometry.boundingBox);
      }
      part.applyMatrix4(o.matrixWorld);
      const finite = [part.min.x, part.min.y, part.min.z, part.max.x, part.max.y, part.max.z].every(Number.isFinite);
      if (finite && !part.isEmpty()) box.union(part);
    });
    if (box.isEmpty()) return false;
    const sphere = box.getBoundingSphere(new THREE.Sphere());
    const radius = Math.max(sphere.radius, 0.005);
    const vertical = THREE.MathUtils.degToRad(this.camera.fov);
    const horizontal = 2 * Math.atan(Math.tan(vertical / 2) * this.camera.aspect);
    const distance = (radius / Math.sin(Math.min(vertical, horizontal) / 2)) * 1.05;
    const direction = this.camera.position.clone().sub(this.controls.target);
    if (direction.lengthSq() === 0) direction.set(1, -1, 1);
    direction.normalize();
    this.controls.target.copy(sphere.center);
    this.camera.position.copy(sphere.center).addScaledVector(direction, distance);
    this.camera.near = distance / 1000;
    this.camera.far = distance * 100;
    this.camera.updateProjectionMatrix();
    this.controls.update();
    this.dirty = true;
    return true;
  }
  // Where the centre of an entity's drawn bounds lands in the view, in normalised device
  // coordinates (inside the view when x, y and z are all within -1 and 1); null when the view
  // draws nothing of it.
  projectEntity(path) {
    const d = this.entities.get(path);
    if (!d) return null;
    this.root.updateMatrixWorld(true);
    const box = new THREE.Box3().setFromObject(d.group);
    if (box.isEmpty()) return null;
    const p = box.getCenter(new THREE.Vector3()).project(this.camera);
    return { x: p.x, y: p.y, z: p.z };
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
  // Draws the view into its box of the shared canvas when something changed (or `force`, after
  // the canvas was cleared); returns whether it drew.
  render(renderer, canvasRect, force = false) {
    const r = this.element.getBoundingClientRect();
    const w = Math.max(1, r.width), h = Math.max(1, r.height);
    const x = r.left - canvasRect.left, y = canvasRect.bottom - r.bottom;
    const viewport = `${x},${y},${w},${h}`;
    if (viewport !== this.viewport) {
      this.viewport = viewport;
      this.camera.aspect = w / h;
      this.camera.updateProjectionMatrix();
      this.dirty = true;
    }
    if (this.wantFrame && this.frameBounds()) {
      this.wantFrame = false;
      this.framed = true;
      this.framings++;
    }
    if (!this.dirty && !force) return false;
    this.dirty = false;
    renderer.setViewport(x, y, w, h);
    renderer.setScissor(x, y, w, h);
    renderer.setClearColor(this.background, 1);
    renderer.render(this.scene, this.camera);
    this.renders++;
    return true;
  }
  dispose() {
    this.element.removeEventListener("dblclick", this.onDoubleClick);
    this.controls.dispose();
    for (const d of this.entities.values()) d.dispose();
    this.entities.clear();
  }
}

export function createRenderer(canvas) {
  const renderer = new THREE.WebGLRenderer({ canvas, antialias: false, alpha: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setScissorTest(true);
  return renderer;
}
