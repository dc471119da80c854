/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import type { Plugin } from 'vite'
import en from './src/i18n/en'
import fa from './src/i18n/fa'
import ru from './src/i18n/ru'
import tr from './src/i18n/tr'
import zh from './src/i18n/zh'

// The shell's own texts (tray, notifications) come from the same catalogues as the page's:
// one JSON file in the build, embedded with the rest.
function nativeTexts(): Plugin {
  return {
    name: 'native-texts',
    generateBundle() {
      const all = { en: en.native, ru: ru.native, fa: fa.native, tr: tr.native, zh: zh.native }
      this.emitFile({ type: 'asset', fileName: 'native-texts.json', source: JSON.stringify(all) })
    },
  }
}

// Vue, the router and pinia change rarely: one library chunk keeps the entry
// chunk small and lets its hash survive app-only rebuilds.
const vueLibs = /[\\/]node_modules[\\/](@vue|vue|vue-router|pinia)[\\/]|plugin-vue:export-helper/

export default defineConfig({
  // Relative asset URLs: the shell serves the build from its own URL scheme.
  base: './',
  plugins: [vue(), tailwindcss(), nativeTexts()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'static',
    rolldownOptions: {
      output: {
        entryFileNames: 'static/js/[name].[hash].js',
        chunkFileNames: (chunk) =>
          chunk.isDynamicEntry ? 'static/js/async/[name].[hash].js' : 'static/js/[name].[hash].js',
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css'))
            ? 'static/css/[name].[hash][extname]'
            : 'static/media/[name].[hash][extname]',
        codeSplitting: { groups: [{ name: 'vue', test: vueLibs }] },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
    restoreMocks: true,
  },
})
