// Entry script of the floating panel page.
import "../page.css";
import { followTheme } from "../../lib/theme";
import { elementById, showWindowLabel } from "../shared";

followTheme();
showWindowLabel(elementById("window-label"));
