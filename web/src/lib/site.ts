// Addresses on the product's web site, whose host is a deployment setting in config/app.json.
import { product_site as productSite } from "../../../config/app.json";

/** The address of a page of the product site, `path` beginning with "/". */
export function siteUrl(path: `/${string}`): string {
  return new URL(path, productSite).toString();
}

/** The two legal documents the first-run screen and the updated-terms dialog link to. */
export const LEGAL_URLS = { terms: siteUrl("/terms.html"), privacy: siteUrl("/privacy.html") } as const;
