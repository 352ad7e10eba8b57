// The pages the front end builds and the window label each one belongs to (the build and the permission test read this).
export const PAGES = [
  { file: "index.html", window: "main" },
  { file: "panel.html", window: "floating-panel" },
  { file: "panel-menu.html", window: "panel-menu" },
  { file: "overlay.html", window: "control-overlay" },
] as const;
