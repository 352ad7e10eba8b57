// The mark of the first screens is the application's icon, the one the tray and the windows show.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { render } from "@testing-library/react";
import { expect, it } from "vitest";
import { AppMark } from "./screens";

it("draws the application's icon: the same shapes and colours as data/icons/nivora.svg", () => {
  const icon = new DOMParser().parseFromString(readFileSync(resolve(__dirname, "../../../../../data/icons/nivora.svg"), "utf8"), "image/svg+xml");
  const { container } = render(<AppMark />);
  const shapes = (root: ParentNode) =>
    [...root.querySelectorAll("rect, path, circle, stop")].map((node) => [
      node.tagName.toLowerCase(),
      ...["x", "y", "width", "height", "rx", "d", "cx", "cy", "r", "stroke", "offset", "stop-color"].map((name) => node.getAttribute(name)),
    ]);
  expect(shapes(container)).toEqual(shapes(icon));
});
