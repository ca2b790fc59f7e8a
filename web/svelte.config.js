// Svelte compiler options shared by Vite and svelte-check; the defaults serve.
export default {};
