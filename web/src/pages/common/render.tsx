// Test helper: renders a component the way the pages do, inside the component library's provider.
import type { ReactElement } from "react";
import { render } from "@testing-library/react";
import { MantineProvider } from "@mantine/core";

export function renderInPage(element: ReactElement) {
  return render(<MantineProvider>{element}</MantineProvider>);
}
