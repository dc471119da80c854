import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { dismissSplash } from './splash'
import { installIdleMotion } from './lib/motion'
import './styles/main.css'

const app = createApp(App)
app.use(createPinia())
const router = createAppRouter()
app.use(router)

// Mount only after the first screen's code has loaded, so the splash covers that too.
router.isReady().then(() => {
  app.mount('#app')
  dismissSplash()
  installIdleMotion()
})
