// Runs the headless-browser test (viewer.test.mjs) when Chromium can start here; otherwise
// exits 77 (skipped) with the reason, or 1 when CI is set. An argument, when given, is a
// pattern of the names of the tests to run (node's --test-name-pattern): the rest are skipped.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

// Chromium keeps its settings, caches and crash reports under HOME: the test gives it a home of
// its own and removes it at the end.
const home = mkdtempSync(join(tmpdir(), "ovix-viewer-home-"));
process.env.HOME = home;
for (const name of ["XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"]) delete process.env[name];
process.on("exit", () => rmSync(home, { recursive: true, force: true }));

function skip(reason) {
  console.log(`viewer browser test skipped: ${reason}`);
  process.exit(process.env.CI ? 1 : 77);
}

const nodeDir = process.env.OVIX_VIEWER_NODE_DIR;
let chromium;
try {
  chromium = createRequire(join(nodeDir, "package.json"))("playwright-core").chromium;
} catch (e) {
  skip(`playwright-core is not installed in ${nodeDir}: ${e.message}`);
}
try {
  const browser = await chromium.launch({
    executablePath: process.env.OVIX_CHROMIUM,
    headless: true,
    args: ["--headless=new", "--no-sandbox", "--disable-background-networking", "--proxy-server=http://127.0.0.1:9",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"],
    timeout: 20000,
  });
  await browser.close();
} catch (e) {
  skip(`chromium cannot start: ${String(e.message).split("\n")[0]}`);
}
const only = process.argv[2] ? [`--test-name-pattern=${process.argv[2]}`] : [];
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...only, fileURLToPath(new URL("viewer.test.mjs", import.meta.url))],
  { stdio: "inherit", env: process.env });
process.exit(r.status ?? 1);
