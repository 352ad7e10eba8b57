// The component library's sheets that only the sections' screens draw with (their selects and switches):
// they load with those screens, after the first screen (see app/library-styles.ts for the others).
import "@mantine/core/styles/Combobox.css";
import "@mantine/core/styles/Switch.css";
