import tailwindcss from '@tailwindcss/vite'

// The program embeds the static build of this app (every file of `.output/public`, Brotli-compressed)
// and serves it from its own URL scheme under a content security policy that admits inline scripts
// only by hash. Hence: no server rendering, a fixed build id (its inline config script keeps the same
// hash from build to build) and no app manifest (the framework's hourly check for a newer build
// means nothing in a desktop program; switching it off keeps connect-src narrow).
//
// VEXA_UI_OUT, set by the CMake build, puts the framework's work folder and the static output in
// that build's own folder, so that two build folders never write the same files.
const out = process.env.VEXA_UI_OUT

// Every route without a parameter gets its own start page; the routes with parameters
// (/history/:id, /attributes/:name) are answered with a start page by the program's fallback.
const staticRoutes = ['/', '/plans', '/connect', '/preview', '/settings', '/history']

export default defineNuxtConfig({
  compatibilityDate: '2025-07-15',
  srcDir: 'app/',
  ssr: false,
  telemetry: false,
  devtools: { enabled: false },
  buildId: 'vexa-orrin-0.1.0',
  ...(out ? { buildDir: `${out}/nuxt` } : {}),
  modules: ['@pinia/nuxt'],
  css: ['~/assets/css/main.css'],
  app: {
    baseURL: '/',
    buildAssetsDir: '/_nuxt/',
    head: {
      title: 'Vexa Orrin',
      htmlAttrs: { lang: 'en' },
      meta: [
        { charset: 'utf-8' },
        { name: 'viewport', content: 'width=device-width, initial-scale=1' },
      ],
    },
  },
  experimental: {
    appManifest: false,
    payloadExtraction: false,
  },
  features: {
    inlineStyles: false,
  },
  vite: {
    plugins: [tailwindcss()],
  },
  nitro: {
    preset: 'static',
    ...(out ? { output: { dir: `${out}/output`, publicDir: `${out}/output/public` } } : {}),
    prerender: {
      crawlLinks: false,
      routes: staticRoutes,
    },
  },
})
