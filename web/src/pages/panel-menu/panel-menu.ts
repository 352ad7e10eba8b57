// Entry script of the panel menu page.
import "../page.css";
import { followTheme } from "../../lib/theme";
import { elementById, showWindowLabel } from "../shared";

followTheme();
showWindowLabel(elementById("window-label"));
