import { configDefaults, defineConfig } from "vitest/config";

// The build checks run esbuild, which refuses to start inside a VM context (its Uint8Array
// check sees the host's class), so they keep a process of their own.
const buildChecks = ["src/build.test.ts", "src/bundle.test.ts"];

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    environment: "happy-dom",
    restoreMocks: true,
    // The suite shares a loaded machine with the native tests: a slow case is not a failure.
    testTimeout: 120000,
    projects: [
      {
        extends: true,
        test: {
          name: "page",
          include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
          exclude: [...configDefaults.exclude, ...buildChecks],
          // Each file still gets a fresh window and module graph, in a VM context of a worker
          // that lives on: happy-dom is loaded once per worker rather than once per file, which
          // was over a third of the suite's CPU time.
          pool: "vmThreads",
          // After each test, every text field it left on the page is checked to be laid out alone.
          setupFiles: ["src/testing/contained_fields.ts"],
        },
      },
      { extends: true, test: { name: "build", include: buildChecks } },
    ],
  },
});
