// The component library's sheets that only the settings window (and its billing page) draws with: they
// load with the window's own code, after the first screen (see app/library-styles.ts for the others).
import "@mantine/core/styles/Combobox.css";
import "@mantine/core/styles/Badge.css";
import "@mantine/core/styles/PinInput.css";
import "@mantine/core/styles/Switch.css";
