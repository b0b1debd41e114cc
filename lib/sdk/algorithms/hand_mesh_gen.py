#!/usr/bin/env python3
"""Writes hand_mesh_arrays.cpp: the stand-in hand mesh (both sides) and the taxel layout.

The mesh is procedural: tubes of vertex rings along each finger's bones and two palm sheets, 25
root bones with their bind transforms, four influences per vertex. The right set is the x-mirror
of the left one. Run from this folder: python3 hand_mesh_gen.py > hand_mesh_arrays.cpp
"""
import math

V, T, B = 2187, 4318, 25
NAMES = ["middle-finger-metacarpal", "middle-finger-phalanx-proximal", "middle-finger-phalanx-intermediate",
         "middle-finger-phalanx-distal", "middle-finger-tip", "ring-finger-metacarpal",
         "ring-finger-phalanx-proximal", "ring-finger-phalanx-intermediate", "ring-finger-phalanx-distal",
         "ring-finger-tip", "index-finger-metacarpal", "index-finger-phalanx-proximal",
         "index-finger-phalanx-intermediate", "index-finger-phalanx-distal", "index-finger-tip",
         "thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip",
         "pinky-finger-metacarpal", "pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate",
         "pinky-finger-phalanx-distal", "pinky-finger-tip", "wrist"]
WRIST = 24
R = 0.7071

# Bind heads of the left hand (mesh frame: fingertips at negative y, the thumb on +x).
head = [None] * B
rot = [None] * B
head[WRIST] = (0.0, 0.0, 0.0)
rot[WRIST] = (0.0, 1.0, 0.0, 0.0)
# (metacarpal, proximal, intermediate, distal, tip) bones, column x, proximal y, z, lengths.
fingers = {
    "index": ([10, 11, 12, 13, 14], 0.0221, -0.0884, -0.0041, (0.0452, 0.0262, 0.0221)),
    "middle": ([0, 1, 2, 3, 4], -0.0012, -0.0916, -0.0049, (0.0503, 0.0301, 0.0242)),
    "ring": ([5, 6, 7, 8, 9], -0.0213, -0.0862, -0.0046, (0.0471, 0.0283, 0.0233)),
    "pinky": ([19, 20, 21, 22, 23], -0.0384, -0.0781, -0.0038, (0.0352, 0.0204, 0.0201)),
}
for name, (bones, x, y, z, lengths) in fingers.items():
    head[bones[0]] = (0.0, 0.0, 0.0)
    rot[bones[0]] = (0.0, 0.0, 0.0, 1.0)
    at = [x, y, z]
    head[bones[1]] = tuple(at)
    for k, length in enumerate(lengths):
        at = [at[0], at[1] - length, at[2]]
        head[bones[2 + k]] = tuple(at)
    for b in bones[1:]:
        rot[b] = (R, 0.0, 0.0, R)
thumb = [15, 16, 17, 18]
head[15] = (0.0, 0.0, 0.0)
head[16] = (0.0353, -0.0351, 0.0204)
head[17] = (0.0702, -0.0662, 0.0268)
head[18] = (0.0926, -0.0895, 0.0291)
rot[15] = (0.0, 0.0, 0.0, 1.0)
for b in thumb[1:]:
    rot[b] = (0.0, R, -R, 0.0)

# The bone chains that carry tube vertices: (bone, next bone) segments from base to tip.
def chain(bones):
    return [(bones[i], bones[i + 1]) for i in range(len(bones) - 1)]


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def add(a, b):
    return tuple(x + y for x, y in zip(a, b))


def scale(a, s):
    return tuple(x * s for x in a)


def norm(a):
    return math.sqrt(sum(x * x for x in a))


def unit(a):
    n = norm(a)
    return scale(a, 1.0 / n)


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


positions, joints, weights = [], [], []


def vertex(p, influences):
    influences = list(influences) + [(0, 0.0)] * (4 - len(influences))
    positions.append(p)
    joints.append([b for b, _ in influences])
    weights.append([w for _, w in influences])


# Vertex 0: on the thumb between its proximal and distal phalanx.
vertex((0.050824, -0.060033, 0.021359), [(16, 0.6118), (10, 0.0380), (17, 0.3502)])

rings = []  # (first vertex, count) of each ring, in tube order, per block


def tube(count, segments, radius, ring=8):
    """`count` vertices in rings of `ring` along the segments (base first)."""
    stations = (count + ring - 1) // ring
    made = 0
    block = []
    for s in range(stations):
        u = (s + 0.5) / stations * len(segments)
        k = min(int(u), len(segments) - 1)
        t = u - k
        b, c = segments[k]
        a0, a1 = head[b], head[c]
        axis = unit(sub(a1, a0))
        side = unit(cross(axis, (0.0, 0.0, 1.0)))
        up = cross(side, axis)
        centre = add(a0, scale(sub(a1, a0), t))
        start = len(positions)
        n = min(ring, count - made)
        for j in range(n):
            phi = 2 * math.pi * j / ring
            p = add(centre, add(scale(side, radius * math.cos(phi)), scale(up, radius * math.sin(phi))))
            if k == len(segments) - 1 and t > 0.75:
                vertex(p, [(b, 1.0)])  # the fingertip's last rings move with the distal bone alone
            else:
                w_next = round(0.5 * t, 4)
                vertex(p, [(b, round(1.0 - w_next, 4)), (c, w_next)])
        made += n
        block.append((start, n))
    rings.append(block)


def sheet(count, z, columns=20):
    """A palm sheet of `count` vertices between the wrist and the proximal heads, at depth z."""
    rows = (count + columns - 1) // columns
    start = len(positions)
    metacarpals = [(fingers[f][0][0], fingers[f][1]) for f in ("index", "middle", "ring", "pinky")]
    for r in range(rows):
        v = (r + 0.5) / rows
        for c in range(columns):
            if len(positions) - start == count:
                break
            x = 0.03 - 0.075 * c / (columns - 1)
            y = -0.085 * v
            # The nearest metacarpal column and the wrist share the vertex.
            near = min(metacarpals, key=lambda m: abs(m[1] - x))[0]
            w_meta = round(0.3 + 0.6 * v, 4)
            vertex((x, y, z), [(near, w_meta), (WRIST, round(1.0 - w_meta, 4))])
    rings.append([(start + r * columns, min(columns, count - r * columns)) for r in range(rows)])


# Blocks: thumb 1..299, palm 300..899, index 900..1099, middle 1100..1299, ring 1300..1499,
# pinky 1500..1699, back of the hand 1700..2186.
tube(299, chain(thumb), 0.0105)
sheet(600, -0.012)
tube(200, chain(fingers["index"][0][1:]), 0.0085)
tube(200, chain(fingers["middle"][0][1:]), 0.0088)
tube(200, chain(fingers["ring"][0][1:]), 0.0084)
tube(200, chain(fingers["pinky"][0][1:]), 0.0075)
sheet(V - len(positions), 0.014)
assert len(positions) == V

# Triangles: a strip between neighbouring rings of each block.
triangles = []
for block in rings:
    for (a, na), (b, nb) in zip(block, block[1:]):
        n = min(na, nb)
        closed = na == nb == 8
        last = n if closed else n - 1
        for j in range(last):
            j1 = (j + 1) % n
            triangles.append((a + j, b + j, b + j1))
            triangles.append((a + j, b + j1, a + j1))
# Vertex 0 joins the first thumb ring.
triangles.append((0, 1, 2))
# Up to the mesh's count: the palm sheets' quads split along their other diagonal as well.
for block in (rings[1], rings[-1]):
    for (a, na), (b, nb) in zip(block, block[1:]):
        for j in range(min(na, nb) - 1):
            if len(triangles) < T:
                triangles.append((a + j, b + j, a + j + 1))
assert len(triangles) >= T, len(triangles)
triangles = triangles[:T]

# Taxels: (vertex, zone, index) grouped by zone.
def zone_taxels(zone, count, indices, vertices):
    assert len(indices) == count and len(vertices) == count
    return [(v, zone, i) for v, i in zip(vertices, indices)]


def spread(first, last, count, fixed):
    """`count` distinct vertices of [first, last] with `fixed` ({position: vertex}) in place."""
    pool = [v for v in range(first, last + 1) if v not in fixed.values()]
    step = len(pool) / (count - len(fixed))
    out, k = [], 0
    for i in range(count):
        if i in fixed:
            out.append(fixed[i])
        else:
            out.append(pool[int(k * step)])
            k += 1
    assert len(set(out)) == count
    return out


taxels = []
taxels += zone_taxels(0, 288, list(range(1, 288)) + [304], spread(300, 899, 288, {0: 490, 1: 485, 287: 766}))
taxels += zone_taxels(1, 41, list(range(1, 42)), spread(1, 299, 41, {0: 32, 1: 1}))
taxels += zone_taxels(2, 43, list(range(1, 44)), spread(900, 1099, 43, {}))
taxels += zone_taxels(3, 58, list(range(1, 59)), spread(1100, 1299, 58, {}))
taxels += zone_taxels(4, 52, list(range(1, 53)), spread(1300, 1499, 52, {}))
taxels += zone_taxels(5, 44, list(range(1, 44)) + [50], spread(1500, 1673, 44, {0: 1673, 43: 1552}))
assert len(taxels) == 526
assert min(t[0] for t in taxels) == 1 and max(t[0] for t in taxels) == 1673


# Bind matrices (column-major) and their inverses; the right set mirrors x.
def quat_matrix(q):
    x, y, z, w = q
    n = math.sqrt(x * x + y * y + z * z + w * w)
    x, y, z, w = x / n, y / n, z / n, w / n
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]


def inverse_bind(t, q):
    m = quat_matrix(q)
    rt = [[m[c][r] for c in range(3)] for r in range(3)]  # transpose
    it = [-sum(rt[r][k] * t[k] for k in range(3)) for r in range(3)]
    cols = []
    for c in range(3):
        cols += [rt[0][c], rt[1][c], rt[2][c], 0.0]
    cols += [it[0], it[1], it[2], 1.0]
    return cols


def mirror_q(q):
    return (q[0], -q[1], -q[2], q[3])


def mirror_p(p):
    return (-p[0], p[1], p[2])


def f(v):
    s = "%.9g" % v  # every 32-bit float round-trips
    return s + "f" if ("." in s or "e" in s) else s + ".0f"


def emit(kind, name, values, per_line=12):
    out = [f"extern const {kind} {name}[{len(values)}] = {{"]
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(values[i:i + per_line]) + ",")
    out.append("};")
    return "\n".join(out)


def flat(rows):
    return [x for r in rows for x in r]


sets = {
    "Left": (positions, head, rot, triangles),
    "Right": ([mirror_p(p) for p in positions], [mirror_p(h) for h in head], [mirror_q(q) for q in rot],
              [(a, c, b) for a, b, c in triangles]),
}
print("// Generated by hand_mesh_gen.py: the stand-in hand mesh of both sides and the taxel layout.")
print("// Do not edit; change the generator and run it again.")
print()
print("#include \"sdk/algorithms/hand_mesh_arrays.hpp\"")
print()
print("namespace ovix::sdk::algorithms::mesh_arrays {")
print()
for side, (pos, heads, rots, tris) in sets.items():
    print(emit("float", f"k{side}Positions", [f(x) for x in flat(pos)]))
    print(emit("float", f"k{side}InverseBind", [f(x) for x in flat(inverse_bind(h, q) for h, q in zip(heads, rots))]))
    print(emit("std::uint16_t", f"k{side}Indices", [str(x) for x in flat(tris)], 24))
    print(emit("float", f"k{side}BindTranslations", [f(x) for x in flat(heads)]))
    print(emit("float", f"k{side}BindRotations", [f(x) for x in flat(rots)]))
print(emit("std::uint16_t", "kJoints", [str(x) for x in flat(joints)], 24))
print(emit("float", "kWeights", [f(x) for x in flat(weights)]))
print(emit("std::int16_t", "kParents", ["-1"] * B, 25))
print('extern const char kBoneNames[] = "' + "\\n".join(NAMES) + '";')
print("extern const float kMeshBindMatrix[16] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,")
print("                                          0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};")
print(emit("std::uint16_t", "kTaxelVertices", [str(t[0]) for t in taxels], 24))
print(emit("std::uint8_t", "kTaxelZones", [str(t[1]) for t in taxels], 32))
print(emit("std::uint16_t", "kTaxelIndices", [str(t[2]) for t in taxels], 24))
print()
print("}  // namespace ovix::sdk::algorithms::mesh_arrays")
