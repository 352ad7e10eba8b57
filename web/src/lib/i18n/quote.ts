// Quotation marks of the interface languages.
export const ruQuote = (text: string) => `«${text}»`;
export const enQuote = (text: string) => `“${text}”`;
